// veld-webapid: the web administration host.
//
// The master binds the listening socket, loads the modules, prints the
// login line and keeps a pool of worker processes (worker.h) that accept on
// that socket; a worker that dies is replaced. SIGTERM or SIGINT: the master
// stops the workers, reaps them and exits 0. Polling tasks run in processes
// of their own and keep their records.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <map>

#include "internal.h"
#include "listener.h"
#include "module_loader.h"
#include "options.h"
#include "uploads.h"
#include "veld/webapi.h"
#include "worker.h"

namespace veldhost {
namespace {

const int kSweepIntervalSeconds = 60;
const int kStopGraceSeconds = 5;

pid_t StartWorker(HostContext* host) {
  pid_t pid = fork();
  if (pid == 0) RunWorker(host);
  if (pid < 0) syslog(LOG_ERR, "veld-webapid: cannot start a worker: %m");
  return pid;
}

// Stops listening (a new host may bind the address at once), then stops
// every worker: SIGTERM, then SIGKILL for those still there after the grace
// time; reaps them all.
void StopWorkers(int listenFd, std::map<pid_t, time_t>* workers) {
  for (const auto& worker : *workers) kill(worker.first, SIGTERM);
  StopListening(listenFd);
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
  host.frontBodyDir = options.frontBodyDir;
  host.adminUser = options.user;
  host.gate.headDeadlineSeconds = options.headDeadlineSeconds;
  host.gate.serverNames = options.serverNames;
  host.masterPid = getpid();
  if (!veldwebapi::MakeDirs(options.stateDir, 0700).Ok() ||
      !veldwebapi::MakeDirs(host.uploadsDir, 0700).Ok()) {
    fprintf(stderr, "veld-webapid: cannot create the state folder %s: %s\n",
            options.stateDir.c_str(), strerror(errno));
    return 1;
  }
  VELD::SetStateDir(options.stateDir);
  if (!host.access.Init(options.stateDir, options.tokenFile, options.user)) return 1;
  Listener listener;
  if (!OpenListener(options, &listener)) return 1;
  host.listenFd = listener.fd;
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

  // On a Unix socket the line uses nginx's notation for such an upstream.
  std::string code = host.access.CreateLoginCode();
  if (code.empty()) {
    fprintf(stderr, "veld-webapid: cannot store a login code in %s: %s\n", options.stateDir.c_str(),
            strerror(errno));
    return 1;
  }
  if (listener.socketPath.empty()) {
    printf("login: http://%s/login#code=%s\n", listener.shown.c_str(), code.c_str());
  } else {
    printf("login: %s:/login#code=%s\n", listener.shown.c_str(), code.c_str());
  }
  fflush(stdout);
  syslog(LOG_INFO, "veld-webapid: serving on %s with %d workers", listener.shown.c_str(),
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
      // What a killed worker was storing is unlocked now: gone at once.
      SweepStaleUploads(host.uploadsDir, kStaleUploadSeconds);
      pid_t fresh = StartWorker(&host);
      if (fresh > 0) workers[fresh] = time(nullptr);
    }
    if (time(nullptr) >= nextSweep) {
      SweepStaleUploads(host.uploadsDir, kStaleUploadSeconds);
      nextSweep = time(nullptr) + kSweepIntervalSeconds;
    }
  }
  StopWorkers(host.listenFd, &workers);
  close(host.listenFd);
  RemoveListenerFile(listener);
  syslog(LOG_INFO, "veld-webapid: stopped");
  return 0;
}

// --new-login-code: one more code for the running host of the same state.
int PrintNewLoginCode(const HostOptions& options) {
  AccessControl access;
  if (!access.Init(options.stateDir, options.tokenFile, options.user)) return 1;
  std::string code = access.CreateLoginCode();
  if (code.empty()) {
    fprintf(stderr, "veld-webapid: cannot store a login code in %s: %s\n", options.stateDir.c_str(),
            strerror(errno));
    return 1;
  }
  printf("%s\n", code.c_str());
  return 0;
}

}  // namespace
}  // namespace veldhost

int main(int argc, char** argv) {
  veldhost::HostOptions options;
  int status = veldhost::ParseOptions(argc, argv, &options);
  if (status >= 0) return status;
  return options.newLoginCode ? veldhost::PrintNewLoginCode(options) : veldhost::Run(options);
}
