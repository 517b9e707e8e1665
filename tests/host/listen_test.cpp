// The listening socket: a Unix socket for a web server in front, workers
// that accept on the master's socket only, and a prompt restart after the
// master is killed.
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <set>
#include <sstream>

#include "host_fixture.h"

namespace {

const char kSocket[] = "/run/host-test.sock";
// Used as user and group id alike; the group "nogroup" in the socket test is expected to have this
// number too.
const uid_t kNobody = 65534;

// 0 when a process of uid/gid nobody may connect to the socket, else errno.
int ConnectAsNobody(const std::string& path) {
  // The check needs a child because giving up root cannot be undone in the test process itself.
  pid_t pid = fork();
  if (pid == 0) {
    // The order matters: once the user id is dropped, the process may no longer change its groups.
    // 255 reports that dropping failed, apart from any connect result.
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(255);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    // The exit status carries errno, which fits because the values expected here are small. _exit
    // skips the exit handlers and buffered output copied from the test process.
    _exit(connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) == 0 ? 0 : errno);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The inodes of the listening TCP sockets on `port`.
std::set<std::string> ListeningInodes(int port) {
  std::set<std::string> inodes;
  // An IPv6 socket can accept IPv4 connections too, so both tables are searched.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(veldtest::ReadFile(table));
    std::string line;
    std::getline(lines, line);  // the column names
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      // Queues and timer are pairs joined by a colon without blanks, so each reads as one word and
      // the inode is the tenth.
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      // State 0A is LISTEN. Ports are in hex after the last colon: a local address of
      // "0100007F:1F90" is port 8080.
      if (state == "0A" &&
          strtol(local.substr(local.rfind(':') + 1).c_str(), nullptr, 16) == port) {
        inodes.insert(inode);
      }
    }
  }
  return inodes;
}

// The socket inodes among a process's descriptors.
std::set<std::string> SocketInodes(pid_t pid) {
  std::set<std::string> inodes;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (int fd = 0; fd < 256; ++fd) {
    char link[64] = "";
    ssize_t n = readlink((dir + "/" + std::to_string(fd)).c_str(), link, sizeof(link) - 1);
    // The link reads like "socket:[12345]": 8 characters before the number and 1 after it, so n =
    // 14 leaves 14 - 9 = 5 digits. Closed descriptors give -1 and pipes or files fail the prefix
    // test.
    if (n > 9 && std::string(link, 8) == "socket:[") inodes.insert(std::string(link + 8, n - 9));
  }
  return inodes;
}

class HostListenTest : public ::testing::Test {
 protected:
  // Clears what an earlier test may have left at the path; a missing file is no error here.
  void SetUp() override { unlink(kSocket); }
  hosttest::Host host_;
};

// Connecting to a Unix socket takes write permission on it. Mode 0600 with group 0 therefore gives
// nobody EACCES, while 0660 with nobody's own group lets it in through the group bits.
TEST_F(HostListenTest, UnixSocketServesOnlyItsGroup) {
  struct Case {
    std::vector<std::string> args;
    mode_t mode;
    gid_t group;
    int nobodyConnect;  // 0: connects; else the errno
  } cases[] = {
      {{"--listen", std::string("unix:") + kSocket}, 0600, 0, EACCES},
      {{"--listen", std::string("unix:") + kSocket, "--socket-group", "nogroup"}, 0660, kNobody, 0},
  };
  for (const Case& c : cases) {
    host_.Start(2, c.args);
    EXPECT_EQ(std::string("unix:") + kSocket + ":/login#code=" + host_.FirstCode(),
              host_.LoginLine());
    struct stat st;
    ASSERT_EQ(0, lstat(kSocket, &st));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(c.mode, st.st_mode & 0777);
    EXPECT_EQ(c.group, st.st_gid);
    EXPECT_EQ(c.nobodyConnect, ConnectAsNobody(kSocket));
    EXPECT_TRUE(host_.Call("Test.Host", 1, "facts")["success"].asBool());
    // A head that arrives in pieces is whole once its last piece is in.
    std::string reply;
    // The pieces are 100 ms apart, so the host sees an unfinished head several times. Exchange is
    // true only if the host also closes the connection within 3 s after the last piece.
    EXPECT_TRUE(
        host_.Exchange({"GET /webapi/entry.cgi?api=Test.Host&version=1&method=facts HTTP/1.1\r\n",
                        "Host: localhost\r\n", host_.Bearer() + "\r\n", "\r\n"},
                       &reply, 3000, 100));
    EXPECT_EQ(0u, reply.find("HTTP/1.1 200")) << reply;
    EXPECT_EQ(0, host_.Stop());
    EXPECT_FALSE(veldtest::Exists(kSocket)) << "removed at a clean stop";
  }
}

TEST_F(HostListenTest, StaleSocketIsReplacedAnyOtherFileRefused) {
  veldtest::WriteFile(kSocket, "not a socket");
  std::string out;
  EXPECT_EQ(1, veldtest::RunProgram({veldtest::BuildDir() + "/bin/veld-webapid", "--listen",
                                     std::string("unix:") + kSocket, "--state", "/run/x-state"},
                                    &out));
  // Refusing to start is not enough; the file must also be left untouched.
  EXPECT_EQ("not a socket", veldtest::ReadFile(kSocket));
  unlink(kSocket);
  int stale = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", kSocket);
  ASSERT_EQ(0, bind(stale, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)));
  // Closing a bound Unix socket does not remove its path, so a socket file remains with nobody
  // behind it.
  close(stale);  // left behind, as by a killed host
  host_.Start(1, {"--listen", std::string("unix:") + kSocket});
  EXPECT_TRUE(host_.Call("Test.Host", 1, "facts")["success"].asBool());
}

TEST_F(HostListenTest, WorkersAcceptOnTheMastersSocketOnly) {
  host_.Start(3);
  std::set<std::string> listening = ListeningInodes(host_.Port());
  // Descriptors inherited from the master share one inode, whereas a worker with a listening
  // socket of its own on this port would add a second.
  ASSERT_EQ(1u, listening.size()) << "one listening socket on the port";
  std::vector<pid_t> processes = host_.Workers();
  ASSERT_EQ(3u, processes.size());
  processes.push_back(host_.Pid());
  for (pid_t pid : processes) {
    std::set<std::string> held = SocketInodes(pid);
    EXPECT_EQ(1u, held.count(*listening.begin())) << pid << " holds the master's socket";
    for (const std::string& inode : held) {
      EXPECT_TRUE(inode == *listening.begin() || ListeningInodes(0).count(inode) == 0)
          << pid << " holds another listening socket";
    }
  }
  // More calls than workers, followed by a count to see whether any of the three has died.
  for (int i = 0; i < 12; ++i) EXPECT_TRUE(host_.Call("Test.Host", 1, "facts")["success"].asBool());
  EXPECT_EQ(3u, host_.Workers().size()) << "no worker lost on the way";
}

TEST_F(HostListenTest, RestartRightAfterTheMasterIsKilled) {
  // A worker busy in a request longer than the new host's bind retries
  // would keep the address without the stop on the master's death.
  for (bool unixSocket : {false, true}) {
    // The first TCP start takes the default port 0, so the system picks a free one. The restart
    // must ask for that same port by number, which is known only after Start.
    std::vector<std::string> args;
    if (unixSocket) args = {"--listen", std::string("unix:") + kSocket};
    host_.Start(2, args);
    if (!unixSocket) args = {"--listen", "127.0.0.1:" + std::to_string(host_.Port())};
    auto busy = std::async(std::launch::async, [this] {
      return host_.Call("Test.Host", 1, "change_identity", {{"hold_ms", "6000"}});
    });
    // Gives the call time to reach a worker, and to read the base address, token and socket path,
    // before Start rewrites them for the new host.
    usleep(300000);
    host_.Kill();
    host_.Start(2, args);
    EXPECT_TRUE(host_.Call("Test.Host", 1, "facts")["success"].asBool())
        << (unixSocket ? "unix" : "tcp");
    // The result is ignored, as the worker serving this call may have gone with its master.
    // Waiting keeps the old request from running into the next round.
    busy.wait();
    host_.Stop();
  }
}

}  // namespace
