// Reading settings files: key=value lines and INI sections.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "internal.h"
#include "settings_line.h"
#include "veld/os/file_io.h"

namespace veldsys {

namespace {

const char kBlanks[] = " \t";

// Removes spaces and tabs only; a carriage return stays, so callers drop it first. An all-blank
// text becomes empty.
std::string Trim(const std::string& text) {
  size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string::npos) return std::string();
  size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

std::string StripQuotes(const std::string& v) {
  // The length check stops a lone quote from counting as both ends. Only one outer pair goes, and
  // escapes inside are not interpreted.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.substr(1, v.size() - 2);
  return v;
}

// Copies `value` into `buf` cut to size - 1 and returns the value's length + 1.
int CopyOut(const std::string& value, char* buf, size_t size) {
  // Size must be at least 1, or size - 1 would wrap. "abcdef" with size 4 stores "abc" and returns
  // 7, so a result above size tells the caller the value was cut.
  size_t n = value.size() < size - 1 ? value.size() : size - 1;
  memcpy(buf, value.data(), n);
  buf[n] = '\0';
  return static_cast<int>(value.size() + 1);
}

}  // namespace

bool SplitSettingsLine(const std::string& rawLine, std::string* key, std::string* value) {
  std::string line = rawLine;
  // Must precede the quote stripping: with the carriage return still there, the closing quote
  // would not be the last character.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // The first '=' splits, so "a=b=c" gives key "a" and value "b=c". Blanks after it stay in the
  // value, and a quote behind such a blank is not stripped.
  size_t eq = line.find('=');
  if (eq == std::string::npos) return false;
  *key = Trim(line.substr(0, eq));
  *value = StripQuotes(line.substr(eq + 1));
  return true;
}

veldos::Status ReadWholeFile(const char* path, std::string* out) {
  return veldos::ReadFile(path, out, veldos::kSmallFileMax);
}

Lookup LookupKey(const char* file, const char* key, std::string* value) {
  std::string text;
  if (!ReadWholeFile(file, &text).Ok()) return Lookup::kUnreadable;
  bool found = false;
  ForEachLine(text, [&](const std::string& line) {
    std::string k, v;
    // The first matching line wins. ForEachLine cannot be stopped early, so found makes the
    // remaining lines do nothing.
    if (!found && SplitSettingsLine(line, &k, &v) && k == key) {
      *value = v;
      found = true;
    }
  });
  return found ? Lookup::kFound : Lookup::kAbsent;
}

}  // namespace veldsys

using veldsys::Lookup;

extern "C" {

// Returns -1 on failure, 0 for an absent key with the buffer untouched, and otherwise the value's
// length + 1. A present but empty value thus returns 1.
int VLIBCFileGetKeyValue(const char* file, const char* key, char* value, size_t size,
                         int /*flags*/) {
  if (file == nullptr || key == nullptr || *key == '\0' || value == nullptr || size == 0) {
    return VELD_FAIL(VLIBC_ERR_BAD_PARAMETER);
  }
  std::string found;
  switch (veldsys::LookupKey(file, key, &found)) {
    case Lookup::kUnreadable:
      return VELD_FAIL_ON(VLIBC_ERR_FILE_OPEN, file);
    case Lookup::kAbsent:
      return 0;
    case Lookup::kFound:
      break;
  }
  return veldsys::CopyOut(found, value, size);
}

// Answers 0 for a different value, an absent key and a failure alike; of these, only a failure
// records an error.
int VLIBCFileCheckKeyValue(const char* file, const char* key, const char* value, int /*flags*/) {
  if (file == nullptr || key == nullptr || value == nullptr) {
    VELD_FAIL(VLIBC_ERR_BAD_PARAMETER);
    return 0;
  }
  std::string found;
  switch (veldsys::LookupKey(file, key, &found)) {
    case Lookup::kUnreadable:
      VELD_FAIL_ON(VLIBC_ERR_FILE_OPEN, file);
      return 0;
    case Lookup::kAbsent:
      return 0;
    case Lookup::kFound:
      break;
  }
  return found == value ? 1 : 0;
}

int VLIBCFileGetSectionValue(const char* file, const char* section, const char* key, char* value,
                             size_t size) {
  if (file == nullptr || section == nullptr || key == nullptr || value == nullptr || size == 0) {
    return VELD_FAIL(VLIBC_ERR_BAD_PARAMETER);
  }
  std::string text;
  veldos::Status read = veldsys::ReadWholeFile(file, &text);
  if (!read.Ok()) return VELD_FAIL_STATUS(VLIBC_ERR_FILE_OPEN, read);
  bool inSection = false;
  bool found = false;
  std::string result;
  veldsys::ForEachLine(text, [&](const std::string& rawLine) {
    if (found) return;
    std::string line = rawLine;
    // Trim does not remove a carriage return, and with one left a header would not end in ']'.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line = veldsys::Trim(line);
    if (line.empty() || line[0] == ';' || line[0] == '#') return;
    if (line.front() == '[' && line.back() == ']') {
      // Every header line resets this, so keys count only up to the next header, and a repeated
      // section is searched again. "[ net ]" matches "net".
      inSection = veldsys::Trim(line.substr(1, line.size() - 2)) == section;
      return;
    }
    size_t eq = line.find('=');
    // Keys ahead of the first header never match, since inSection starts false.
    if (inSection && eq != std::string::npos && veldsys::Trim(line.substr(0, eq)) == key) {
      // INI values are commonly written "key = value": blanks around it go.
      result = veldsys::StripQuotes(veldsys::Trim(line.substr(eq + 1)));
      found = true;
    }
  });
  if (!found) return 0;
  return veldsys::CopyOut(result, value, size);
}

}  // extern "C"
