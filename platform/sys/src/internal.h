// Helpers shared by the units of libveldsys. Not installed, not exported.
#ifndef VELD_SYS_INTERNAL_H_
#define VELD_SYS_INTERNAL_H_

#include <stdarg.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "veld/sys.h"

// Records `code` for the calling thread at this spot and evaluates to -1, so
// that a failing operation reads `return VELD_FAIL(VLIBC_ERR_FILE_OPEN);`.
#define VELD_FAIL(code) ::veldsys::RecordError((code), __FILE__, __LINE__)

namespace veldsys {

// Stores the error state (the file is reduced to its base name) and returns
// -1. errno is preserved.
int RecordError(int code, const char* file, int line);

// Owns one descriptor; closes it when it goes out of scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = other.Release();
    }
    return *this;
  }
  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Reads a whole file. False with errno set when it cannot be opened or read.
bool ReadWholeFile(const char* path, std::string* out);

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
  int savedErrno = 0;          // for a start failure
};

// Starts `program` with `argv` (argv[0] first, null-terminated) and waits
// for it within the time limit. `quiet` sends standard output and error to
// /dev/null. Does not touch the error state.
RunOutcome RunAndWait(const char* program, const std::vector<const char*>& argv, bool quiet);

// Collects the arguments of a variadic call up to its null into argv, after
// argv[0] = program, null-terminated. False when the list is too long.
bool CollectArgs(const char* program, va_list args, std::vector<const char*>* argv);

}  // namespace veldsys

#endif  // VELD_SYS_INTERNAL_H_
