// Program runs of the library: the time limit setting and the outcome codes.
#include "spawn.h"

#include <errno.h>
#include <stdlib.h>

#include <string>

#include "veld/os/process.h"

namespace veldsys {

// The setting is looked up on each call; a missing, unreadable or unusable value gives the default
// instead of an error.
int ExecTimeoutSeconds() {
  std::string text;
  if (LookupKey(VELD_SYS_CONF, "exec_timeout", &text) != Lookup::kFound) {
    return VELD_EXEC_TIMEOUT_DEFAULT;
  }
  char* end = nullptr;
  // strtol leaves errno alone on success, so a stale value would look like an overflow.
  errno = 0;
  long seconds = strtol(text.c_str(), &end, 10);
  // "90" passes; "", "90s", "0" and "-5" give the default. The cap, 31536000, also keeps the cast
  // to int lossless.
  if (errno != 0 || end == text.c_str() || *end != '\0' || seconds <= 0 || seconds > 86400 * 365) {
    return VELD_EXEC_TIMEOUT_DEFAULT;
  }
  return static_cast<int>(seconds);
}

veldos::Result<pid_t> SpawnProgram(const char* program, const std::vector<const char*>& argv,
                                   bool quiet, int stdoutFd) {
  veldos::SpawnOptions options;
  // The group of its own lets WaitUntil kill the program's children on expiry without hitting the
  // caller.
  options.flags = veldos::kSpawnCloseFds | veldos::kSpawnResetSignals | veldos::kSpawnNewGroup |
                  (quiet ? veldos::kSpawnQuiet : 0u);
  options.stdoutFd = stdoutFd;
  // Only the pointer is passed on, no length, so `argv` must already end with a null entry.
  return veldos::Spawn(program, argv.data(), options);
}

RunOutcome WaitUntil(pid_t pid, long long deadlineMs) {
  veldos::ExitOutcome exit = veldos::WaitUntil(pid, deadlineMs);
  RunOutcome outcome;
  outcome.status = exit.status;
  switch (exit.kind) {
    case veldos::ExitOutcome::kExited:
      outcome.error = exit.status == 0 ? VLIBC_ERR_NONE : VLIBC_ERR_EXEC_STATUS;
      break;
    case veldos::ExitOutcome::kSignaled:
      outcome.error = VLIBC_ERR_EXEC_SIGNAL;
      break;
    case veldos::ExitOutcome::kTimedOut:
      outcome.error = VLIBC_ERR_EXEC_TIMEOUT;
      break;
    case veldos::ExitOutcome::kWaitFailed:
      // For instance when the caller reaps children itself.
      outcome.error = VLIBC_ERR_EXEC_STATUS;
      // Tells a failed wait from a nonzero exit, which has the same error code.
      outcome.savedErrno = exit.err;
      break;
  }
  return outcome;
}

RunOutcome RunAndWait(const char* program, const std::vector<const char*>& argv, bool quiet) {
  // Taken before the start, so the time spent spawning counts against the limit.
  long long deadline = veldos::DeadlineAfter(ExecTimeoutSeconds());
  veldos::Result<pid_t> started = SpawnProgram(program, argv, quiet);
  if (!started.Ok()) {
    RunOutcome outcome;
    outcome.error = VLIBC_ERR_EXEC_START;
    outcome.savedErrno = started.status().Errno();
    return outcome;
  }
  return WaitUntil(started.value(), deadline);
}

}  // namespace veldsys
