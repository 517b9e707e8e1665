// Program starts through posix_spawn and bounded waits.
#include "spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

extern char** environ;

namespace veldsys {
namespace {

// RAII for the two posix_spawn attribute objects.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

RunOutcome OutcomeOf(int status) {
  RunOutcome outcome;
  if (WIFEXITED(status)) {
    outcome.status = WEXITSTATUS(status);
    outcome.error = outcome.status == 0 ? VLIBC_ERR_NONE : VLIBC_ERR_EXEC_STATUS;
  } else if (WIFSIGNALED(status)) {
    outcome.status = WTERMSIG(status);
    outcome.error = VLIBC_ERR_EXEC_SIGNAL;
  } else {
    outcome.error = VLIBC_ERR_EXEC_STATUS;
  }
  return outcome;
}

// Blocks until `pid` has ended and returns its wait status; -1 on a wait
// failure (for instance when the caller reaps children itself).
int Reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// A pidfd lets the wait sleep in poll() until the child ends or the deadline
// passes. Null when the kernel has none; the caller then polls waitpid.
int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// True when the child ended before the deadline (it is not reaped yet).
bool EndsBefore(pid_t pid, long long deadlineMs) {
  UniqueFd pidfd(OpenPidFd(pid));
  if (pidfd.Valid()) {
    for (;;) {
      // Look at least once, even past the deadline: a program that ended in
      // time is not a timeout because its reader was slow.
      long long left = deadlineMs - NowMs();
      if (left < 0) left = 0;
      struct pollfd p = {pidfd.Get(), POLLIN, 0};
      int n = poll(&p, 1, left > 60000 ? 60000 : static_cast<int>(left));
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) break;  // fall back to polling waitpid
      if (n == 0 && left == 0) return false;
    }
  }
  // Without a pidfd: check with WNOHANG, sleeping 1 ms growing to 50 ms.
  long long sleepMs = 1;
  for (;;) {
    siginfo_t info;
    info.si_pid = 0;
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
      return true;
    }
    if (NowMs() >= deadlineMs) return false;
    struct timespec ts = {0, static_cast<long>(sleepMs * 1000000)};
    nanosleep(&ts, nullptr);
    if (sleepMs < 50) sleepMs *= 2;
  }
}

}  // namespace

long long NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

long long DeadlineAfter(int seconds) { return NowMs() + static_cast<long long>(seconds) * 1000; }

int ExecTimeoutSeconds() {
  std::string text;
  if (LookupKey(VELD_SYS_CONF, "exec_timeout", &text) != Lookup::kFound) {
    return VELD_EXEC_TIMEOUT_DEFAULT;
  }
  char* end = nullptr;
  errno = 0;
  long seconds = strtol(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0' || seconds <= 0 || seconds > 86400 * 365) {
    return VELD_EXEC_TIMEOUT_DEFAULT;
  }
  return static_cast<int>(seconds);
}

void KillGroup(pid_t pid) {
  if (pid > 0) kill(-pid, SIGKILL);
}

pid_t SpawnProgram(const char* program, const std::vector<const char*>& argv, const SpawnIo& io) {
  SpawnSetup setup;
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  if (io.quiet) {
    posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, STDOUT_FILENO, STDERR_FILENO);
  }
  if (io.stdoutFd >= 0) {
    posix_spawn_file_actions_adddup2(&setup.actions, io.stdoutFd, STDOUT_FILENO);
  }
  // The program must not hold the caller's sockets or files.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, program, &setup.actions, &setup.attr,
                       const_cast<char* const*>(argv.data()), environ);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  return pid;
}

RunOutcome WaitUntil(pid_t pid, long long deadlineMs) {
  bool timedOut = !EndsBefore(pid, deadlineMs);
  if (timedOut) KillGroup(pid);
  int status = Reap(pid);
  if (timedOut) {
    RunOutcome outcome;
    outcome.error = VLIBC_ERR_EXEC_TIMEOUT;
    outcome.status = SIGKILL;
    return outcome;
  }
  if (status < 0) {
    RunOutcome outcome;
    outcome.error = VLIBC_ERR_EXEC_STATUS;
    outcome.savedErrno = errno;
    return outcome;
  }
  return OutcomeOf(status);
}

RunOutcome RunAndWait(const char* program, const std::vector<const char*>& argv, bool quiet) {
  long long deadline = DeadlineAfter(ExecTimeoutSeconds());
  SpawnIo io;
  io.quiet = quiet;
  pid_t pid = SpawnProgram(program, argv, io);
  if (pid < 0) {
    RunOutcome outcome;
    outcome.error = VLIBC_ERR_EXEC_START;
    outcome.savedErrno = errno;
    return outcome;
  }
  return WaitUntil(pid, deadline);
}

}  // namespace veldsys
