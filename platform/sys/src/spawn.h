// Starting programs without a shell and waiting for them within a deadline.
#ifndef VELD_SYS_SPAWN_H_
#define VELD_SYS_SPAWN_H_

#include <sys/types.h>
#include <time.h>

#include <vector>

#include "internal.h"

namespace veldsys {

// Where the child's standard output and error go.
struct SpawnIo {
  bool quiet = false;  // both to /dev/null
  int stdoutFd = -1;   // when >= 0: becomes the child's standard output
};

// posix_spawn of `program` (no PATH search) with `argv` (argv[0] first,
// null-terminated), in a process group of its own, every signal at its
// default disposition and none blocked, descriptors from 3 up closed. The
// child's pid, or -1 with errno set.
pid_t SpawnProgram(const char* program, const std::vector<const char*>& argv, const SpawnIo& io);

// Monotonic deadline `seconds` from now, in milliseconds.
long long DeadlineAfter(int seconds);
long long NowMs();

// Waits for `pid` until `deadlineMs`; on expiry kills its process group and
// reaps it. Returns the outcome (error code VLIBC_ERR_NONE for exit 0).
RunOutcome WaitUntil(pid_t pid, long long deadlineMs);

// Kills the process group led by `pid` with SIGKILL.
void KillGroup(pid_t pid);

}  // namespace veldsys

#endif  // VELD_SYS_SPAWN_H_
