// The worker processes: a handler's identity or directory change stays in
// its request, a handler's background process does not hold the client's
// connection, faults of a handler do not end the host, SIGTERM ends it.
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "host_fixture.h"

namespace {

// Checks that what a handler does to its process, or a fault in it, stays away from other requests
// and from the host. Each test starts the host itself because the number of workers matters: two
// let one serve while the other is held, and one makes it certain which process ran the handler.
// The handlers report their own ids and directory, and the tests compare these with the worker
// pids, marker files and log lines seen from outside.
class HostProcessTest : public ::testing::Test {
 protected:
  hosttest::Host host_;
};

TEST_F(HostProcessTest, IdentityAndDirectoryChangesStayInTheirRequest) {
  host_.Start(2);
  Json::Value before = host_.Call("Test.Host", 1, "facts")["data"];
  ASSERT_EQ(0, before["euid"].asInt());
  // One worker is held inside the changing handler while others serve.
  auto changing = std::async(std::launch::async, [this] {
    return host_.Call("Test.Host", 1, "change_identity", {{"hold_ms", "1500"}});
  });
  // The handler holds its worker for 1500 ms, so after this pause of 300 ms about 1200 ms remain
  // for the four calls below to overlap with it.
  usleep(300000);
  for (int i = 0; i < 4; ++i) {
    Json::Value facts = host_.Call("Test.Host", 1, "facts")["data"];
    EXPECT_EQ(0, facts["euid"].asInt()) << "concurrent request " << i;
    EXPECT_EQ(before["cwd"], facts["cwd"]) << "concurrent request " << i;
  }
  // get() waits for the held call to return, so the later requests start only once the changing
  // one is over.
  Json::Value changed = changing.get()["data"];
  EXPECT_EQ(65534, changed["euid"].asInt()) << "the handler did change its ids";
  EXPECT_EQ("/tmp", changed["cwd"].asString());
  // Afterwards every worker, the changed one included, is back as it was.
  for (int i = 0; i < 8; ++i) {
    Json::Value facts = host_.Call("Test.Host", 1, "facts")["data"];
    EXPECT_EQ(0, facts["euid"].asInt()) << "later request " << i;
    EXPECT_EQ(0, facts["egid"].asInt()) << "later request " << i;
    EXPECT_EQ(before["cwd"], facts["cwd"]) << "later request " << i;
  }
}

TEST_F(HostProcessTest, ForkedHandlerAnswersOnceAndTheConnectionCloses) {
  host_.Start(1);
  const char marker[] = "/tmp/background-done";
  unlink(marker);
  std::string body = hosttest::Form({{"api", "Test.Host"},
                                     {"version", "1"},
                                     {"method", "fork"},
                                     {"marker", marker},
                                     {"sleep_ms", "2000"}});
  // The request is written by hand because the test watches the connection itself. It does not ask
  // for a close, so closing is the host's doing. Bearer() gives a header line without its line
  // end, hence the one added after it.
  std::string request = "POST /webapi/entry.cgi HTTP/1.1\r\nHost: 127.0.0.1\r\n" + host_.Bearer() +
                        "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                        "Content-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string reply;
  // The limit of 1500 ms lies below the background process's sleep of 2000 ms, so a connection
  // which that process kept open would not close in time.
  EXPECT_TRUE(host_.Exchange({request}, &reply, 1500)) << "connection left open: " << reply;
  EXPECT_FALSE(veldtest::Exists(marker)) << "closed before the background work ended";
  size_t bodyStart = reply.find("\r\n\r\n");
  ASSERT_NE(std::string::npos, bodyStart) << reply;
  Json::Value answer = veldtest::ParseJson(reply.substr(bodyStart + 4));
  EXPECT_TRUE(answer["success"].asBool());
  EXPECT_EQ(1u, answer["data"].size());
  // The search starts at 1 to pass over the status line at 0. The forked process returns from the
  // same handler, so a second answer from it would show up here.
  EXPECT_EQ(std::string::npos, reply.find("HTTP/1.1", 1)) << "one answer only";
  EXPECT_TRUE(hosttest::WaitForFile(marker, 10000)) << "the background process ran on";
  EXPECT_TRUE(host_.Call("Test.Host", 1, "facts")["success"].asBool());
}

TEST_F(HostProcessTest, HandlerFaultsDoNotEndTheHost) {
  host_.Start(1);
  veldtest::Syslog().Clear();
  std::vector<pid_t> workers = host_.Workers();
  EXPECT_EQ(veldtest::ParseJson(R"({"success": false, "error": {"code": 100}})"),
            host_.Call("Test.Host", 1, "throw"));
  EXPECT_EQ(veldtest::ParseJson(R"({"success": true, "data": {"answer": "first"}})"),
            host_.Call("Test.Host", 1, "twice"));
  EXPECT_TRUE(
      veldtest::Syslog().Wait("webapi: handler answered twice; the first answer stands", 5000))
      << veldtest::Syslog().Dump();
  // Equal pids show that neither the exception nor the double answer cost the worker its process.
  EXPECT_EQ(workers, host_.Workers()) << "the same worker served on";

  // A worker that dies is replaced.
  kill(workers[0], SIGKILL);
  bool replaced = false;
  for (int i = 0; i < 300 && !replaced; ++i) {
    usleep(10000);
    std::vector<pid_t> now = host_.Workers();
    // The list may be empty or still name the killed process for a while, so both the count and a
    // new pid are needed.
    replaced = now.size() == 1 && now[0] != workers[0];
  }
  EXPECT_TRUE(replaced);
  // A new pid does not yet mean that the worker serves, so calls are repeated until one succeeds,
  // with 300 tries at most.
  for (int i = 0; i < 300 && !host_.Call("Test.Host", 1, "facts")["success"].asBool(); ++i) {
    usleep(10000);
  }
  EXPECT_TRUE(host_.Call("Test.Host", 1, "facts")["success"].asBool());
}

TEST_F(HostProcessTest, SigtermStopsWorkersAndExitsZero) {
  host_.Start(3);
  std::vector<pid_t> workers = host_.Workers();
  ASSERT_EQ(3u, workers.size());
  EXPECT_EQ(0, host_.Stop());
  // Signal 0 delivers nothing and only tests whether the pid exists. A dead worker not yet reaped
  // would still count as existing, so this also needs the workers to have been waited for.
  for (pid_t worker : workers) EXPECT_NE(0, kill(worker, 0)) << worker;
}

TEST_F(HostProcessTest, CommandLine) {
  std::string out;
  const std::string program = veldtest::BuildDir() + "/bin/veld-webapid";
  EXPECT_EQ(0, veldtest::RunProgram({program, "--help"}, &out));
  EXPECT_NE(std::string::npos, out.find("--token-file")) << out;
  // Each set must end the program with status 2. --front-body-dir stands here twice, once without
  // a unix socket and once with a relative path beside one, and --state comes without its value.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--listen", "nonsense"},
        {"--workers", "0"},
        {"--bogus", "1"},
        {"--listen", "unix:relative.sock"},
        {"--socket-group", "nogroup"},
        {"--front-body-dir", "/run/body"},
        {"--listen", "unix:/run/x.sock", "--front-body-dir", "relative"},
        {"--head-deadline", "11"},
        {"--server-name", "a:b"},
        {"--state"}}) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    EXPECT_EQ(2, veldtest::RunProgram(argv, &out)) << args[0];
  }
  // The token file is created private and read again on the next start.
  host_.Start(1, {"--token-file", "/run/host-test-token"});
  struct stat st;
  ASSERT_EQ(0, stat("/run/host-test-token", &st));
  // The mask drops the file type bits of st_mode and leaves the permissions to compare.
  EXPECT_EQ(0600u, st.st_mode & 0777);
  std::string first = host_.Token();
  // The file ends in a newline that Token() leaves out: 64 characters of token make 65 bytes on
  // disk.
  EXPECT_EQ(first + "\n", veldtest::ReadFile("/run/host-test-token"));
  host_.Stop();
  host_.Start(1, {"--token-file", "/run/host-test-token"});
  EXPECT_EQ(first, host_.Token());
  EXPECT_EQ(64u, first.size());
}

}  // namespace
