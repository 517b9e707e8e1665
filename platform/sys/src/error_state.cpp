// Thread-local error state of the library.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "internal.h"

namespace {

struct ErrorState {
  int code = VLIBC_ERR_NONE;
  const char* file = nullptr;  // points into a string literal
  int line = 0;
};

thread_local ErrorState tErrorState;

const char* BaseName(const char* file) {
  if (file == nullptr) return nullptr;
  const char* slash = strrchr(file, '/');
  return slash != nullptr ? slash + 1 : file;
}

}  // namespace

namespace veldsys {

int RecordError(int code, const char* file, int line) {
  int savedErrno = errno;
  tErrorState.code = code;
  tErrorState.file = BaseName(file);
  tErrorState.line = line;
  errno = savedErrno;
  return -1;
}

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) {
    int savedErrno = errno;
    close(fd_);
    errno = savedErrno;
  }
  fd_ = fd;
}

}  // namespace veldsys

extern "C" {

int VLIBCErrGet(void) { return tErrorState.code; }

const char* VLIBCErrorGetFile(void) { return tErrorState.file; }

int VLIBCErrorGetLine(void) { return tErrorState.line; }

void VLIBCErrSet(int code, const char* file, int line) {
  veldsys::RecordError(code, file, line);
}

}  // extern "C"
