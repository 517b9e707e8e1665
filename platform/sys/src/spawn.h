// Starting programs without a shell and waiting for them within a deadline,
// the library's way: on top of the OS library's spawn and wait.
#ifndef VELD_SYS_SPAWN_H_
#define VELD_SYS_SPAWN_H_

#include <sys/types.h>

#include <vector>

#include "internal.h"

namespace veldsys {

// The program's pid, or why it could not start. The program runs in a process
// group of its own, every signal at its default disposition and none
// blocked, descriptors from 3 up closed; `stdoutFd` (when >= 0) becomes its
// standard output, `quiet` sends its output and errors to /dev/null.
veldos::Result<pid_t> SpawnProgram(const char* program, const std::vector<const char*>& argv,
                                   bool quiet, int stdoutFd = -1);

// Waits for `pid` until `deadlineMs`; on expiry kills its process group and
// reaps it. The outcome (error code VLIBC_ERR_NONE for exit 0).
RunOutcome WaitUntil(pid_t pid, long long deadlineMs);

}  // namespace veldsys

#endif  // VELD_SYS_SPAWN_H_
