// Running a program and waiting for it: VLIBCExec, VLIBCExecl, services.
#include <stdarg.h>

#include <vector>

#include "internal.h"
#include "spawn.h"

namespace veldsys {
namespace {

// Longest argument list a variadic call may pass before its null.
const size_t kMaxArgs = 256;

// Runs and turns a failed outcome into the error state at this spot: the
// code tells start, status, signal and timeout apart; the program, the errno
// of a failed start and the exit status or signal go with it.
int RunRecorded(const char* program, const std::vector<const char*>& argv, bool quiet) {
  RunOutcome outcome = RunAndWait(program, argv, quiet);
  if (outcome.error == VLIBC_ERR_NONE) return 0;
  return VELD_FAIL_RUN(outcome, program);
}

}  // namespace

// Collects the arguments of a variadic call, ended by a null, after argv[0].
// False when the list is longer than kMaxArgs.
bool CollectArgs(const char* program, va_list args, std::vector<const char*>* argv) {
  argv->push_back(program);
  for (;;) {
    const char* arg = va_arg(args, const char*);
    if (arg == nullptr) break;
    if (argv->size() > kMaxArgs) return false;
    argv->push_back(arg);
  }
  argv->push_back(nullptr);
  return true;
}

}  // namespace veldsys

extern "C" {

int VLIBCExec(const char* program, const char* arg1, const char* arg2, const char* arg3,
              const char* arg4) {
  if (program == nullptr || *program == '\0') return VELD_FAIL(VLIBC_ERR_BAD_PARAMETER);
  std::vector<const char*> argv = {program};
  for (const char* arg : {arg1, arg2, arg3, arg4}) {
    if (arg == nullptr) break;
    argv.push_back(arg);
  }
  argv.push_back(nullptr);
  return veldsys::RunRecorded(program, argv, false);
}

int VLIBCExecl(const char* program, int optionWord, ...) {
  if (program == nullptr || *program == '\0') return VELD_FAIL(VLIBC_ERR_BAD_PARAMETER);
  if (optionWord != VLIBC_EXEC_QUIET && optionWord != VLIBC_EXEC_KEEP) {
    return VELD_FAIL(VLIBC_ERR_BAD_PARAMETER);
  }
  std::vector<const char*> argv;
  va_list args;
  va_start(args, optionWord);
  bool ok = veldsys::CollectArgs(program, args, &argv);
  va_end(args);
  if (!ok) return VELD_FAIL(VLIBC_ERR_BAD_PARAMETER);
  return veldsys::RunRecorded(program, argv, optionWord == VLIBC_EXEC_QUIET);
}

int VLIBServiceIsRunning(const char* service) {
  if (service == nullptr || *service == '\0') {
    VELD_FAIL(VLIBC_ERR_BAD_PARAMETER);
    return 0;
  }
  std::vector<const char*> argv = {VELD_SERVICECTL, "is-running", service, nullptr};
  veldsys::RunOutcome outcome = veldsys::RunAndWait(VELD_SERVICECTL, argv, true);
  // A non-zero exit is the answer "not running", not a failure.
  if (outcome.error != VLIBC_ERR_NONE && outcome.error != VLIBC_ERR_EXEC_STATUS) {
    VELD_FAIL_RUN(outcome, VELD_SERVICECTL);
  }
  return outcome.error == VLIBC_ERR_NONE ? 1 : 0;
}

int VLIBServiceReload(const char* service) {
  if (service == nullptr || *service == '\0') return VELD_FAIL(VLIBC_ERR_BAD_PARAMETER);
  std::vector<const char*> argv = {VELD_SERVICECTL, "reload", service, nullptr};
  return veldsys::RunRecorded(VELD_SERVICECTL, argv, true);
}

}  // extern "C"
