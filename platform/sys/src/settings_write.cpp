// Writing one key of a settings file: locked, crash-safe rewrite.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "internal.h"
#include "settings_line.h"
#include "veld/os/env.h"
#include "veld/os/file_io.h"

namespace veldsys {
namespace {

const char kInfoLineFormat[] = "%s=\"%s\"\n";

bool HasLineBreak(const char* text) { return strpbrk(text, "\r\n") != nullptr; }

// Readers ignore blanks around a key, so " k" or "k " would be written as a
// line that reads back as the key "k".
bool HasEdgeBlank(const char* key) {
  const size_t length = strlen(key);
  return length > 0 &&
         (strchr(" \t", key[0]) != nullptr || strchr(" \t", key[length - 1]) != nullptr);
}

// Expands a caller's line format holding exactly two "%s" (key, then
// value) and optionally "%%". False for any other conversion, for a line
// break before the end, or for a different number of "%s". The expansion is
// done here rather than by printf, so the format can never reach it.
bool ExpandLineFormat(const char* format, const char* key, const char* value, std::string* line) {
  std::string out;
  int strings = 0;
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p == '\n' && p[1] != '\0') return false;
    if (*p == '\r') return false;
    if (*p != '%') {
      out += *p;
      continue;
    }
    ++p;
    if (*p == '%') {
      out += '%';
    } else if (*p == 's') {
      if (strings >= 2) return false;
      out += strings == 0 ? key : value;
      ++strings;
    } else {
      return false;
    }
  }
  if (strings != 2) return false;
  if (out.empty() || out.back() != '\n') out += '\n';
  line->swap(out);
  return true;
}

// Builds the new file text: the first line holding `key` is replaced by
// `newLine`, later duplicates are dropped (they would only confuse readers),
// every other line is kept in order; the key is appended when absent.
std::string ReplaceKeyLine(const std::string& old, const std::string& key,
                           const std::string& newLine) {
  std::string out;
  bool replaced = false;
  ForEachLine(old, [&](const std::string& line) {
    std::string k, v;
    if (SplitSettingsLine(line, &k, &v) && k == key) {
      if (!replaced) out += newLine;
      replaced = true;
      return;
    }
    out += line;
    out += '\n';
  });
  if (!replaced) out += newLine;
  return out;
}

// Holds an exclusive lock on "<file>.lock" for its lifetime. The data file
// itself cannot carry the lock: every write replaces it by a rename.
class FileLock {
 public:
  explicit FileLock(const std::string& file) {
    std::string lockPath = file + ".lock";
    fd_.Reset(veldos::CurrentEnv().OpenAt(AT_FDCWD, lockPath.c_str(),
                                          O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd_.Valid()) {
      held_ = veldos::Status::Error(errno, "cannot open", lockPath);
      return;
    }
    while (flock(fd_.Get(), LOCK_EX) != 0) {
      if (errno != EINTR) {
        held_ = veldos::Status::Error(errno, "cannot lock", lockPath);
        fd_.Reset();
        return;
      }
    }
  }
  // Ok while the lock is held.
  const veldos::Status& Held() const { return held_; }

 private:
  UniqueFd fd_;  // closing it releases the lock
  veldos::Status held_;
};

int WriteKey(const char* file, const char* key, const char* value, const char* format) {
  if (file == nullptr || *file == '\0' || key == nullptr || value == nullptr || format == nullptr) {
    return VELD_FAIL(VLIBC_ERR_BAD_PARAMETER);
  }
  // A key must be findable again and neither part may open a second line.
  if (*key == '\0' || strchr(key, '=') != nullptr || HasEdgeBlank(key) || HasLineBreak(key) ||
      HasLineBreak(value)) {
    return VELD_FAIL(VLIBC_ERR_BAD_VALUE);
  }
  std::string newLine;
  if (!ExpandLineFormat(format, key, value, &newLine)) return VELD_FAIL(VLIBC_ERR_BAD_PARAMETER);

  std::string target = file;
  FileLock lock(target);
  if (!lock.Held().Ok()) return VELD_FAIL_STATUS(VLIBC_ERR_FILE_LOCK, lock.Held());

  std::string old;
  veldos::Status read = ReadWholeFile(file, &old);
  if (!read.Ok() && read.Errno() != ENOENT) return VELD_FAIL_STATUS(VLIBC_ERR_FILE_READ, read);
  // A new file gets mode 0644; an existing one keeps its mode (and owner,
  // as root). Synced, and its directory too: a written setting survives a
  // crash.
  veldos::AtomicWrite how;
  how.flags = veldos::kDurable | veldos::kKeepMode;
  how.mode = 0644;
  veldos::Status written = veldos::WriteFileAtomic(target, ReplaceKeyLine(old, key, newLine), how);
  if (!written.Ok()) return VELD_FAIL_STATUS(VLIBC_ERR_FILE_WRITE, written);
  return 0;
}

}  // namespace
}  // namespace veldsys

extern "C" {

int VLIBCINFOSetKeyValue(const char* key, const char* value) {
  return veldsys::WriteKey(VELD_INFO_CONF, key, value, veldsys::kInfoLineFormat);
}

int VLIBCFileSetKeyValue(const char* file, const char* key, const char* value,
                         const char* lineFormat) {
  return veldsys::WriteKey(file, key, value, lineFormat);
}

}  // extern "C"
