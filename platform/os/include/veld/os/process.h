// Starting processes: fork with flags (modelled on the usual "safe fork"),
// posix_spawn with flags, and bounded waits.
//
// Results: a pid (or 0 in a forked child), or the Status of the failure
// (errno set to its number too).
#ifndef VELD_OS_PROCESS_H_
#define VELD_OS_PROCESS_H_

#include <sys/types.h>

#include <vector>

#include "veld/os/status.h"

namespace veldos {

enum ForkFlags : unsigned {
  kForkCloseFds = 1u << 0,   // the child closes every descriptor above 2 but `keep` (and syslog's;
                             // at most kMaxKeptFds of `keep` survive, the first ones given)
  kForkNullStdio = 1u << 1,  // the child's standard input and output read/write /dev/null
  kForkResetSignals = 1u << 2,  // every signal at its default, none blocked
  kForkNewSession = 1u << 3,    // setsid (with kForkDetach: in the intermediate process)
  kForkNewGroup = 1u << 4,      // a process group of its own
  // Double fork: the child is reparented at once (never the caller's zombie)
  // and the caller gets its pid.
  kForkDetach = 1u << 5,
};

// How many descriptors kForkCloseFds can keep: the child sorts them without
// allocating, in a fixed array.
inline constexpr size_t kMaxKeptFds = 16;

// Like fork(2): 0 in the child, the child's pid in the caller. The child may only make
// async-signal-safe calls before it execs or _exits if the caller has other threads.
Result<pid_t> Fork(unsigned flags, const std::vector<int>& keep = {});

enum SpawnFlags : unsigned {
  kSpawnCloseFds = 1u << 0,      // the program holds no descriptor of the caller above 2
  kSpawnResetSignals = 1u << 1,  // every signal at its default, none blocked
  kSpawnNewGroup = 1u << 2,      // a process group of its own (KillGroup reaches it)
  kSpawnNewSession = 1u << 3,
  kSpawnQuiet = 1u << 4,  // standard output and error to /dev/null
};

struct SpawnOptions {
  unsigned flags = kSpawnCloseFds | kSpawnResetSignals | kSpawnNewGroup;
  int stdoutFd = -1;  // when >= 0: becomes the program's standard output
};

// posix_spawn of `program` (no PATH search) with `argv` (argv[0] first,
// null-terminated) and the caller's environment. A failure is about
// `program`.
Result<pid_t> Spawn(const char* program, const char* const* argv, const SpawnOptions& options);

// How a waited-for process ended.
struct ExitOutcome {
  enum Kind { kExited, kSignaled, kTimedOut, kWaitFailed } kind = kWaitFailed;
  int status = 0;  // exit status, or the signal number
  int err = 0;     // kWaitFailed: the errno of waitpid
  bool Success() const { return kind == kExited && status == 0; }
};

// Waits for `pid` until the monotonic `deadlineMs` (negative: no limit); on
// expiry kills its process group (it must lead one) with SIGKILL and reaps it.
ExitOutcome WaitUntil(pid_t pid, long long deadlineMs);
// Reaps `pid`, retrying after EINTR.
ExitOutcome Reap(pid_t pid);

// Monotonic milliseconds, and a deadline `seconds` from now.
long long NowMs();
long long DeadlineAfter(int seconds);

// SIGKILL to the process group led by `pid` (nothing for pid <= 0).
void KillGroup(pid_t pid);

}  // namespace veldos

#endif  // VELD_OS_PROCESS_H_
