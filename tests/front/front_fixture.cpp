/*
 * Runs the front as a child process on loopback ports and tells tests how to reach and inspect it.
 * Start spawns run-front over an emptied state directory, waits for both ports and then installs
 * the CA as trusted, so requests over HTTPS come after it. HostListenArgs and ErrorLog read what
 * that run left in the state directory, which is one fixed path shared by all Front objects.
 */
#include "front_fixture.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"
#include "host_fixture.h"
#include "test_ca.h"

extern char** environ;

namespace fronttest {

const char kFrontStateDir[] = "/run/front-test";
const char kHostSocket[] = "/run/front-test-socket/webapid.sock";

namespace {

// Probes by completing a TCP connect to loopback and closing it at once; no TLS or HTTP is spoken,
// so true means only that something is listening.
bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok =
      fd >= 0 && connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

}  // namespace

void Front::Start(const std::string& upstream, const std::string& webDir,
                  const std::vector<std::string>& extraArgs, int httpsPort, int httpPort) {
  ASSERT_TRUE(veldtest::InsideSandbox());
  httpsPort_ = httpsPort;
  httpPort_ = httpPort;
  veldtest::RemoveAll(kFrontStateDir);
  const std::string state = kFrontStateDir;
  std::vector<std::string> args = {veldtest::SourceDir() + "/host/nginx/run-front",
                                   "--state",
                                   state,
                                   "--web",
                                   webDir,
                                   "--upstream",
                                   upstream,
                                   "--https",
                                   "127.0.0.1:" + std::to_string(httpsPort),
                                   "--http",
                                   "127.0.0.1:" + std::to_string(httpPort)};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of args, so args must not change or go away before the
  // spawn.
  for (std::string& arg : args) argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  ASSERT_EQ(0, posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ));
  // Up to 500 rounds of 20 ms, about 10 seconds plus the probes. A child that exits early fails
  // the test at once, with its log, instead of using up the wait.
  for (int i = 0; i < 500 && !(Accepts(httpsPort) && Accepts(httpPort)); ++i) {
    int status;
    ASSERT_NE(pid_, waitpid(pid_, &status, WNOHANG))
        << "nginx ended: " << veldtest::ReadFile(state + "/error.log");
    usleep(20000);
  }
  ASSERT_TRUE(Accepts(httpsPort)) << veldtest::ReadFile(state + "/error.log");
  std::string tls = state + "/tls";
  // The CA lies in the directory given after --tls, if any; when the option is repeated, the last
  // one counts.
  for (size_t i = 0; i + 1 < extraArgs.size(); ++i) {
    if (extraArgs[i] == "--tls") tls = extraArgs[i + 1];
  }
  ASSERT_TRUE(veldtest::TrustOnlyInSandbox(veldtest::ReadFile(tls + "/ca.pem")));
}

int Front::Stop() { return hosttest::StopProcess(&pid_, SIGQUIT); }

Front::~Front() { Stop(); }

std::string Front::ErrorLog() const {
  return veldtest::ReadFile(std::string(kFrontStateDir) + "/error.log");
}

std::vector<std::string> Front::HostListenArgs() const {
  std::vector<std::string> args = {"--listen", std::string("unix:") + kHostSocket,
                                   "--front-body-dir",
                                   std::string(kFrontStateDir) + "/client_body"};
  // run-front wrote "user NAME;" into the configuration.
  std::string config = veldtest::ReadFile(std::string(kFrontStateDir) + "/nginx.conf");
  // Skips the 6 characters of the match: for "\nuser www-data;" at offset 0, the semicolon is at
  // 14, leaving 8 characters, "www-data". Without such a line, root is assumed and no group is
  // passed.
  size_t at = config.find("\nuser ");
  std::string user =
      at == std::string::npos ? "root" : config.substr(at + 6, config.find(';', at) - at - 6);
  if (user != "root") args.insert(args.end(), {"--socket-group", user});
  return args;
}

std::vector<pid_t> Front::Workers() const { return hosttest::ChildrenOf(pid_); }

}  // namespace fronttest
