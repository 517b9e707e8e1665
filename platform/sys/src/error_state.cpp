// Thread-local error state of the library, and its sentences.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "internal.h"

namespace {

// Holds the latest failure only. Successful calls do not reset it, so read it only after a call
// has reported failure.
struct ErrorState {
  int code = VLIBC_ERR_NONE;
  const char* file = nullptr;  // points into a string literal
  int line = 0;
  // A copy, because the text passed in may belong to a temporary; anything beyond 1023 bytes is
  // cut.
  char subject[1024] = "";
  int err = 0;
  int status = 0;
};

// One state per thread, so a failure in one thread never overwrites what another is about to read.
thread_local ErrorState tErrorState;

// Returns a pointer into its argument without allocating: "src/a.cpp" gives "a.cpp".
const char* BaseName(const char* file) {
  if (file == nullptr) return nullptr;
  const char* slash = strrchr(file, '/');
  return slash != nullptr ? slash + 1 : file;
}

}  // namespace

namespace veldsys {

int RecordRunError(int code, const char* program, int err, int status, const char* file, int line) {
  // snprintf may change errno, and callers may still want to inspect it after the failure is
  // recorded.
  int savedErrno = errno;
  tErrorState.code = code;
  tErrorState.file = BaseName(file);
  tErrorState.line = line;
  snprintf(tErrorState.subject, sizeof(tErrorState.subject), "%s",
           program != nullptr ? program : "");
  tErrorState.err = err;
  tErrorState.status = status;
  errno = savedErrno;
  return -1;
}

int RecordError(int code, const char* subject, int err, const char* file, int line) {
  // Status 0 replaces any exit status or signal left by an earlier program run.
  return RecordRunError(code, subject, err, 0, file, line);
}

}  // namespace veldsys

extern "C" {

int VLIBCErrGet(void) { return tErrorState.code; }

const char* VLIBCErrorGetFile(void) { return tErrorState.file; }

int VLIBCErrorGetLine(void) { return tErrorState.line; }

// Never null, but the text lives in the thread's state: the next recorded failure overwrites it,
// and it ends with the thread. Copy it to keep it.
const char* VLIBCErrorGetSubject(void) { return tErrorState.subject; }

int VLIBCErrorGetErrno(void) { return tErrorState.err; }

int VLIBCErrorGetStatus(void) { return tErrorState.status; }

// Only a pointer into file is kept, so the string must outlive the state, as a __FILE__ literal
// does.
void VLIBCErrSet(int code, const char* file, int line) {
  veldsys::RecordError(code, nullptr, 0, file, line);
}

void VLIBCErrSetOn(int code, const char* subject, int err, const char* file, int line) {
  veldsys::RecordError(code, subject, err, file, line);
}

const char* VLIBCErrorCodeString(int code) {
  switch (code) {
    case VLIBC_ERR_NONE:
      return "no error";
    case VLIBC_ERR_BAD_PARAMETER:
      return "bad parameter";
    case VLIBC_ERR_OUT_OF_MEMORY:
      return "out of memory";
    case VLIBC_ERR_FILE_OPEN:
      return "cannot open the file";
    case VLIBC_ERR_FILE_READ:
      return "cannot read the file";
    case VLIBC_ERR_FILE_WRITE:
      return "cannot write the file";
    case VLIBC_ERR_FILE_LOCK:
      return "cannot lock the file";
    case VLIBC_ERR_KEY_NOT_FOUND:
      return "key not found";
    case VLIBC_ERR_BAD_VALUE:
      return "bad value";
    case VLIBC_ERR_EXEC_START:
      return "cannot start the program";
    case VLIBC_ERR_EXEC_STATUS:
      return "the program failed";
    case VLIBC_ERR_EXEC_SIGNAL:
      return "the program was killed by a signal";
    case VLIBC_ERR_EXEC_TIMEOUT:
      return "the program outlived its time limit and was killed";
    case VLIBC_ERR_FORK:
      return "cannot fork";
    case VLIBC_ERR_MKDIR:
      return "cannot create the directory";
    case VLIBC_ERR_UNSAFE_PATH:
      return "unsafe path refused";
    case VLIBC_ERR_STATFS:
      return "cannot read the free space";
    case VLIBC_ERR_NOT_FOUND:
      return "not described";
    case VLIBC_ERR_HTTPS:
      return "the HTTPS request failed";
  }
  return "unknown error";
}

const char* VLIBCErrorDescribe(char* buf, size_t size) {
  if (buf == nullptr || size == 0) return "";
  const ErrorState& state = tErrorState;
  // snprintf returns the untruncated length, so n can exceed what was stored. With size 16,
  // "cannot open the file" stores 15 characters and sets n to 20.
  int n = snprintf(buf, size, "%s", VLIBCErrorCodeString(state.code));
  auto append = [&](const char* format, auto... args) {
    // Once n reaches size the text is already cut, and size - n would wrap around; later parts are
    // therefore skipped.
    if (n >= 0 && static_cast<size_t>(n) < size) n += snprintf(buf + n, size - n, format, args...);
  };
  if (state.subject[0] != '\0') append(": %s", state.subject);
  // The exit status is shown only when no errno was recorded; otherwise the errno text below
  // explains the failure.
  if (state.code == VLIBC_ERR_EXEC_STATUS && state.err == 0)
    append(" (exit status %d)", state.status);
  if (state.code == VLIBC_ERR_EXEC_SIGNAL) append(" (signal %d)", state.status);
  if (state.err != 0) {
    // Passing the result to %s relies on the GNU strerror_r, which returns a char pointer that
    // need not point at text.
    char text[256] = "";
    append(": %s", strerror_r(state.err, text, sizeof(text)));
  }
  return buf;
}

}  // extern "C"
