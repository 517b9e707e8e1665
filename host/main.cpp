// veld-webapid: the web administration host.
//
// The master binds the listening socket, loads the modules, prints the
// login line and keeps a pool of worker processes (worker.h) that accept on
// that socket; a worker that dies is replaced. SIGTERM or SIGINT: the master
// stops the workers, reaps them and exits 0. Polling tasks run in processes
// of their own and keep their records.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <map>

#include "internal.h"
#include "module_loader.h"
#include "options.h"
#include "uploads.h"
#include "veld/webapi.h"
#include "worker.h"

namespace veldhost {
namespace {

const int kSweepIntervalSeconds = 600;
const int kStopGraceSeconds = 5;

// Binds and listens; the socket is non-blocking so that a worker that loses
// the race for a connection goes back to waiting instead of blocking.
int BindListener(const std::string& address, int port, int* boundPort) {
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  struct addrinfo* found = nullptr;
  std::string portText = std::to_string(port);
  if (getaddrinfo(address.c_str(), portText.c_str(), &hints, &found) != 0 || found == nullptr) {
    fprintf(stderr, "veld-webapid: not a numeric address: %s\n", address.c_str());
    return -1;
  }
  int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int yes = 1;
  bool ok = fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes)) == 0 &&
            bind(fd, found->ai_addr, found->ai_addrlen) == 0 && listen(fd, 128) == 0;
  freeaddrinfo(found);
  if (!ok) {
    fprintf(stderr, "veld-webapid: cannot listen on %s:%d: %s\n", address.c_str(), port,
            strerror(errno));
    if (fd >= 0) close(fd);
    return -1;
  }
  struct sockaddr_storage bound;
  socklen_t length = sizeof(bound);
  getsockname(fd, reinterpret_cast<struct sockaddr*>(&bound), &length);
  *boundPort = ntohs(bound.ss_family == AF_INET6
                         ? reinterpret_cast<struct sockaddr_in6*>(&bound)->sin6_port
                         : reinterpret_cast<struct sockaddr_in*>(&bound)->sin_port);
  return fd;
}

pid_t StartWorker(HostContext* host) {
  pid_t pid = fork();
  if (pid == 0) RunWorker(host);
  if (pid < 0) syslog(LOG_ERR, "veld-webapid: cannot start a worker: %m");
  return pid;
}

// Stops every worker: SIGTERM, then SIGKILL for those still there after the
// grace time; reaps them all.
void StopWorkers(std::map<pid_t, time_t>* workers) {
  for (const auto& worker : *workers) kill(worker.first, SIGTERM);
  time_t deadline = time(nullptr) + kStopGraceSeconds;
  while (!workers->empty()) {
    int status;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid > 0) {
      workers->erase(pid);
      continue;
    }
    if (pid < 0 && errno == ECHILD) break;
    if (time(nullptr) >= deadline) {
      for (const auto& worker : *workers) kill(worker.first, SIGKILL);
      deadline = time(nullptr) + kStopGraceSeconds;
    }
    usleep(20000);
  }
}

int Run(const HostOptions& options) {
  openlog("veld-webapid", LOG_PID, LOG_DAEMON);
  HostContext host;
  host.stateDir = options.stateDir;
  host.uploadsDir = options.stateDir + "/uploads";
  host.notificationsDir = options.stateDir + "/notifications";
  host.webDir = options.webDir;
  host.adminUser = options.user;
  if (!veldwebapi::MakeDirs(options.stateDir, 0700) ||
      !veldwebapi::MakeDirs(host.uploadsDir, 0700)) {
    fprintf(stderr, "veld-webapid: cannot create the state folder %s: %s\n",
            options.stateDir.c_str(), strerror(errno));
    return 1;
  }
  VELD::SetStateDir(options.stateDir);
  if (!host.access.Init(options.stateDir, options.tokenFile, options.user)) return 1;
  int port = 0;
  host.listenFd = BindListener(options.listenAddress, options.listenPort, &port);
  if (host.listenFd < 0) return 1;
  LoadModules(options.modulesDir);
  SweepStaleUploads(host.uploadsDir, kStaleUploadSeconds);

  // Signals are taken synchronously by the master; workers unblock them.
  sigset_t waited;
  sigemptyset(&waited);
  sigaddset(&waited, SIGTERM);
  sigaddset(&waited, SIGINT);
  sigaddset(&waited, SIGCHLD);
  sigprocmask(SIG_BLOCK, &waited, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::string shownAddress = options.listenAddress.find(':') != std::string::npos
                                 ? "[" + options.listenAddress + "]"
                                 : options.listenAddress;
  printf("login: http://%s:%d/login?token=%s\n", shownAddress.c_str(), port,
         host.access.Token().c_str());
  fflush(stdout);
  syslog(LOG_INFO, "veld-webapid: serving on %s:%d with %d workers", shownAddress.c_str(), port,
         options.workers);

  std::map<pid_t, time_t> workers;
  for (int i = 0; i < options.workers; ++i) {
    pid_t pid = StartWorker(&host);
    if (pid > 0) workers[pid] = time(nullptr);
  }
  time_t nextSweep = time(nullptr) + kSweepIntervalSeconds;
  for (;;) {
    struct timespec wait = {1, 0};
    int sig = sigtimedwait(&waited, nullptr, &wait);
    if (sig == SIGTERM || sig == SIGINT) break;
    int status;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
      auto found = workers.find(pid);
      if (found == workers.end()) continue;
      bool quick = time(nullptr) - found->second < 1;
      workers.erase(found);
      if (WIFSIGNALED(status)) {
        syslog(LOG_ERR, "veld-webapid: worker %d died of signal %d; starting another",
               static_cast<int>(pid), WTERMSIG(status));
      }
      if (quick) sleep(1);  // a worker that dies at once must not spin the master
      pid_t fresh = StartWorker(&host);
      if (fresh > 0) workers[fresh] = time(nullptr);
    }
    if (time(nullptr) >= nextSweep) {
      SweepStaleUploads(host.uploadsDir, kStaleUploadSeconds);
      nextSweep = time(nullptr) + kSweepIntervalSeconds;
    }
  }
  close(host.listenFd);
  StopWorkers(&workers);
  syslog(LOG_INFO, "veld-webapid: stopped");
  return 0;
}

}  // namespace
}  // namespace veldhost

int main(int argc, char** argv) {
  veldhost::HostOptions options;
  int status = veldhost::ParseOptions(argc, argv, &options);
  if (status >= 0) return status;
  return veldhost::Run(options);
}
