// Helpers shared by the units of libveldsys. Not installed, not exported.
#ifndef VELD_SYS_INTERNAL_H_
#define VELD_SYS_INTERNAL_H_

#include <stdarg.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "veld/os/fd.h"
#include "veld/os/status.h"
#include "veld/sys.h"

// Records `code` for the calling thread at this spot and evaluates to -1, so
// that a failing operation reads `return VELD_FAIL(VLIBC_ERR_BAD_PARAMETER);`.
#define VELD_FAIL(code) ::veldsys::RecordError((code), nullptr, 0, __FILE__, __LINE__)
// The same for a failure of a system call on `subject` (the path or the
// program): the state keeps the subject and the current errno.
#define VELD_FAIL_ON(code, subject) \
  ::veldsys::RecordError((code), (subject), errno, __FILE__, __LINE__)
// The same for a failed call of the OS library: the state keeps the
// Status's subject and errno.
#define VELD_FAIL_STATUS(code, status) \
  ::veldsys::RecordError((code), (status).Subject().c_str(), (status).Errno(), __FILE__, __LINE__)

namespace veldsys {

using veldos::UniqueFd;

// Stores the error state (the file is reduced to its base name) and returns
// -1. errno is preserved.
int RecordError(int code, const char* subject, int err, const char* file, int line);
// The same with the exit status or signal number of a failed program run.
int RecordRunError(int code, const char* program, int err, int status, const char* file, int line);

// Reads a whole settings-sized file.
veldos::Status ReadWholeFile(const char* path, std::string* out);

// Result of looking a key up in a settings file, without touching the error
// state (callers decide what counts as failure).
enum class Lookup { kUnreadable, kAbsent, kFound };
Lookup LookupKey(const char* file, const char* key, std::string* value);

// Seconds a program run may take (exec_timeout of the library's settings).
int ExecTimeoutSeconds();

// How a finished program run went.
struct RunOutcome {
  int error = VLIBC_ERR_NONE;  // VLIBC_ERR_NONE when it exited with status 0
  int status = 0;              // exit status or signal number, when known
  int savedErrno = 0;          // for a start or wait failure
};

// Starts `program` with `argv` (argv[0] first, null-terminated) and waits
// for it within the time limit. `quiet` sends standard output and error to
// /dev/null. Does not touch the error state.
RunOutcome RunAndWait(const char* program, const std::vector<const char*>& argv, bool quiet);

// Records a failed outcome of running `program` at this spot; -1.
#define VELD_FAIL_RUN(outcome, program)                                                         \
  ::veldsys::RecordRunError((outcome).error, (program), (outcome).savedErrno, (outcome).status, \
                            __FILE__, __LINE__)

// Collects the arguments of a variadic call up to its null into argv, after
// argv[0] = program, null-terminated. False when the list is too long.
bool CollectArgs(const char* program, va_list args, std::vector<const char*>* argv);

}  // namespace veldsys

#endif  // VELD_SYS_INTERNAL_H_
