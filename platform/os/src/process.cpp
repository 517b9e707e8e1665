/*
 * Starts child processes by fork or posix_spawn, waits for them up to a deadline and turns their
 * wait status into an ExitOutcome. Fork prepares the child before returning 0 in it; the detached
 * form forks twice and passes the final pid back through a pipe. WaitUntil takes a deadline on the
 * clock of NowMs and looks for the end of the child without reaping it, then reaps it, after
 * killing its process group if time ran out. A child that may time out must therefore lead its own
 * group.
 */
#include "veld/os/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "veld/os/env.h"
#include "veld/os/fd.h"
#include "veld/os/file_io.h"

extern char** environ;

namespace veldos {
namespace {

constexpr char kCannotFork[] = "cannot fork";
constexpr char kCannotStart[] = "cannot start the program";

// Async-signal-safe: closes every descriptor from 3 up but the `keep` ones.
void CloseAllBut(const std::vector<int>& keep) {
  int sorted[kMaxKeptFds];
  size_t count = 0;
  for (int fd : keep) {
    if (fd > STDERR_FILENO && count < kMaxKeptFds) sorted[count++] = fd;
  }
  // Sorting turns the kept descriptors into gaps to close. With 7 and 4 kept, the calls close
  // 3..3, 5..6 and 8 upward; a duplicate gives an empty gap and is passed over.
  std::sort(sorted, sorted + count);
  unsigned from = STDERR_FILENO + 1;
  for (size_t i = 0; i < count; ++i) {
    unsigned fd = static_cast<unsigned>(sorted[i]);
    if (fd > from) close_range(from, fd - 1, 0);
    from = fd + 1;
  }
  close_range(from, ~0U, 0);
}

void NullStdio() {
  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return;
  dup2(devnull, STDIN_FILENO);
  dup2(devnull, STDOUT_FILENO);
  if (devnull > STDERR_FILENO) close(devnull);
}

void ResetSignals() {
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  // Unblocking comes after the handlers are gone, so a signal that was held back meets the default
  // action and not a handler inherited from the parent.
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

// What the final child does before it returns 0 to its caller.
void PrepareChild(unsigned flags, const std::vector<int>& keep) {
  // A detached child is already in the session its intermediate parent made. Calling setsid here
  // would make it a session leader, which could gain a controlling terminal.
  if ((flags & kForkNewSession) && !(flags & kForkDetach)) setsid();
  if (flags & kForkNewGroup) setpgid(0, 0);
  if (flags & kForkResetSignals) ResetSignals();
  if (flags & kForkCloseFds) {
    // syslog would otherwise go on writing to its old descriptor number,
    // whatever the child opens there next.
    closelog();
    CloseAllBut(keep);
  }
  if (flags & kForkNullStdio) NullStdio();
}

// Writes exactly `size` bytes; false on error. Async-signal-safe.
bool WriteExactly(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Reads exactly `size` bytes; false on EOF or error.
bool ReadExactly(int fd, void* data, size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The caller reaps the short-lived middle process, so the final child is handed to init or a
// subreaper. The caller gets its pid but cannot wait for it.
Result<pid_t> ForkDetached(unsigned flags, const std::vector<int>& keep) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Status::Error(errno, kCannotFork, "");
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  pid_t middle = CurrentEnv().Fork();
  if (middle < 0) return Status::Error(errno, kCannotFork, "");
  if (middle == 0) {
    // The intermediate process: only async-signal-safe calls until _exit.
    if (flags & kForkNewSession) setsid();
    pid_t child = fork();
    if (child == 0) {
      readEnd.Reset();
      writeEnd.Reset();
      PrepareChild(flags, keep);
      return 0;
    }
    int status = child > 0 ? 0 : 1;
    if (child > 0 && !WriteExactly(writeEnd.Get(), &child, sizeof(child))) status = 1;
    // _exit skips the exit handlers and stdio buffers copied from the caller, which would
    // otherwise run or be written twice.
    _exit(status);
  }
  // Must come before the read: while the caller held a write end, a middle process that died
  // without writing would never give end of file.
  writeEnd.Reset();
  pid_t child = -1;
  bool got = ReadExactly(readEnd.Get(), &child, sizeof(child));
  // Saved before Reap, whose waitpid may change errno.
  int err = errno;
  Reap(middle);
  if (!got || child <= 0) {
    return Status::Error(got ? EAGAIN : (err != 0 ? err : EAGAIN), kCannotFork, "");
  }
  return child;
}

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

ExitOutcome OutcomeOf(int status) {
  ExitOutcome outcome;
  if (WIFEXITED(status)) {
    outcome.kind = ExitOutcome::kExited;
    outcome.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    outcome.kind = ExitOutcome::kSignaled;
    outcome.status = WTERMSIG(status);
  }
  return outcome;
}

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
  // A pidfd lets the wait sleep in poll() until the child ends.
  UniqueFd pidfd(OpenPidFd(pid));
  if (pidfd.Valid()) {
    for (;;) {
      // Look at least once, even past the deadline: a program that ended in
      // time is not a timeout because its reader was slow.
      long long left = deadlineMs - NowMs();
      if (left < 0) left = 0;
      struct pollfd p = {pidfd.Get(), POLLIN, 0};
      // poll takes an int, so long waits are cut into pieces: 150000 ms left becomes about 60, 60
      // and 30 seconds. Only a zero wait that finds nothing counts as the timeout.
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
    // WNOWAIT leaves the status for Reap to collect. waitid also returns 0 when no child has ended
    // yet, so si_pid, cleared beforehand, tells the two apart.
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
      return true;
    }
    if (NowMs() >= deadlineMs) return false;
    struct timespec ts = {0, static_cast<long>(sleepMs * 1000000)};
    nanosleep(&ts, nullptr);
    // The steps are 1, 2, 4, 8, 16, 32 and 64 ms, then stay at 64, because the test precedes the
    // doubling.
    if (sleepMs < 50) sleepMs *= 2;
  }
}

}  // namespace

Result<pid_t> Fork(unsigned flags, const std::vector<int>& keep) {
  if (flags & kForkDetach) return ForkDetached(flags, keep);
  pid_t pid = CurrentEnv().Fork();
  if (pid < 0) return Status::Error(errno, kCannotFork, "");
  if (pid == 0) PrepareChild(flags, keep);
  return pid;
}

Result<pid_t> Spawn(const char* program, const char* const* argv, const SpawnOptions& options) {
  SpawnSetup setup;
  short attrFlags = 0;
  if (options.flags & kSpawnResetSignals) {
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&setup.attr, &all);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    attrFlags |= POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  }
  if (options.flags & kSpawnNewSession) {
    attrFlags |= POSIX_SPAWN_SETSID;
  } else if (options.flags & kSpawnNewGroup) {
    posix_spawnattr_setpgroup(&setup.attr, 0);
    attrFlags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&setup.attr, attrFlags);
  // File actions run in the order they are added: stdoutFd replaces /dev/null on stdout while
  // stderr stays quiet, and closing from 3 up comes last because stdoutFd must still be open for
  // its dup2.
  if (options.flags & kSpawnQuiet) {
    posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, STDOUT_FILENO, STDERR_FILENO);
  }
  if (options.stdoutFd >= 0) {
    posix_spawn_file_actions_adddup2(&setup.actions, options.stdoutFd, STDOUT_FILENO);
  }
  if (options.flags & kSpawnCloseFds) {
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
  }
  pid_t pid = -1;
  int rc = CurrentEnv().Spawn(&pid, program, &setup.actions, &setup.attr,
                              const_cast<char* const*>(argv), environ);
  if (rc != 0) return Status::Error(rc, kCannotStart, program);
  return pid;
}

long long NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

long long DeadlineAfter(int seconds) { return NowMs() + static_cast<long long>(seconds) * 1000; }

void KillGroup(pid_t pid) {
  // A negative pid addresses the whole group; 0 would mean the caller's own group, hence the
  // guard.
  if (pid > 0) kill(-pid, SIGKILL);
}

ExitOutcome Reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      ExitOutcome outcome;
      outcome.kind = ExitOutcome::kWaitFailed;
      outcome.err = errno;
      return outcome;
    }
  }
  return OutcomeOf(status);
}

ExitOutcome WaitUntil(pid_t pid, long long deadlineMs) {
  // A negative deadline waits without limit. After a timeout, Reap blocks until the killed child
  // is gone so that no zombie remains, and its outcome is dropped in favour of kTimedOut.
  if (deadlineMs < 0 || EndsBefore(pid, deadlineMs)) return Reap(pid);
  KillGroup(pid);
  Reap(pid);
  ExitOutcome outcome;
  outcome.kind = ExitOutcome::kTimedOut;
  outcome.status = SIGKILL;
  return outcome;
}

}  // namespace veldos
