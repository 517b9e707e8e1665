/*
 * Runs one command as a child, passes signals on to it and waits until it ends. RunAsInit
 * publishes the child's pid in gCommandPid, where the handler Forward finds it, and ExitCodeOf
 * turns the final wait status into an exit code.
 */
#include "init_process.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sandbox {

const int kForwardedSignals[4] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

namespace {

volatile sig_atomic_t gCommandPid = 0;

void Forward(int signal) {
  // Zero means no command yet; kill(0, ...) would signal the whole process group.
  if (gCommandPid > 0) kill(gCommandPid, signal);
}

}  // namespace

int ExitCodeOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  // Death by SIGTERM, signal 15, gives 143.
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return 125;
}

int RunAsInit(const std::vector<std::string>& command) {
  sigset_t forwarded, previous;
  sigemptyset(&forwarded);
  for (int signal : kForwardedSignals) sigaddset(&forwarded, signal);
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = Forward;
  sigemptyset(&action.sa_mask);
  for (int signal : kForwardedSignals) sigaction(signal, &action, nullptr);

  // Signals wait until the command's pid is known.
  sigprocmask(SIG_BLOCK, &forwarded, &previous);
  pid_t pid = fork();
  if (pid < 0) {
    perror("veld-sandbox: fork");
    return 125;
  }
  if (pid == 0) {
    struct sigaction dflt;
    memset(&dflt, 0, sizeof dflt);
    dflt.sa_handler = SIG_DFL;
    // Defaults return before unblocking; otherwise a signal that came in meanwhile would run
    // Forward with pid 0 and be lost.
    for (int signal : kForwardedSignals) sigaction(signal, &dflt, nullptr);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    std::vector<char*> argv;
    for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // Saved because fprintf may change errno, which still decides between 127 and 126.
    int error = errno;
    fprintf(stderr, "veld-sandbox: %s: %s\n", argv[0], strerror(error));
    _exit(error == ENOENT ? 127 : 126);
  }
  gCommandPid = pid;
  sigprocmask(SIG_SETMASK, &previous, nullptr);

  for (;;) {
    int status = 0;
    // Waiting for -1 also collects orphans; only the command's own pid ends the loop.
    pid_t done = waitpid(-1, &status, 0);
    if (done == pid) return ExitCodeOf(status);
    if (done < 0 && errno != EINTR) {
      perror("veld-sandbox: wait");
      return 125;
    }
  }
}

}  // namespace sandbox
