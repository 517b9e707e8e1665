// Device facts from the device description /etc.defaults/veldinfo.conf and
// the hardware version file.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "internal.h"

namespace veldsys {
namespace {

// Outcome of reading one key of the device description; a failure has been
// recorded in the error state already.
bool DeviceFact(const char* key, std::string* value, int* failure) {
  // Both failure branches store -1 in *failure, because the recording macros evaluate to -1, and
  // callers return that number unchanged. When the key is found, *failure keeps whatever it held.
  switch (LookupKey(VELD_DEFAULTS_INFO_CONF, key, value)) {
    case Lookup::kUnreadable:
      *failure = VELD_FAIL_ON(VLIBC_ERR_FILE_OPEN, VELD_DEFAULTS_INFO_CONF);
      return false;
    // The subject here is the key rather than the path, so the recorded error names the missing
    // fact.
    case Lookup::kAbsent:
      *failure = VELD_FAIL_ON(VLIBC_ERR_NOT_FOUND, key);
      return false;
    case Lookup::kFound:
      break;
  }
  return true;
}

// A fact compared with a text; false (error state untouched) when absent.
bool FactEquals(const char* key, const char* expected) {
  std::string value;
  return LookupKey(VELD_DEFAULTS_INFO_CONF, key, &value) == Lookup::kFound && value == expected;
}

// Cuts silently and always terminates: "ABCDEF" with size 4 stores "ABC". Size must be at least 1,
// which callers check first; with 0 the limit would be -1 cast to a huge size_t, and the cut would
// vanish.
void CopyCut(const std::string& text, char* buf, int size) {
  size_t n =
      text.size() < static_cast<size_t>(size - 1) ? text.size() : static_cast<size_t>(size - 1);
  memcpy(buf, text.data(), n);
  buf[n] = '\0';
}

// Returns 0 or -1. The buffer is written only on success, and a cut serial number is not reported.
int SerialNumber(const char* key, char* buf, int size) {
  if (buf == nullptr || size <= 0) return VELD_FAIL(VLIBC_ERR_BAD_PARAMETER);
  std::string value;
  int failure = 0;
  if (!DeviceFact(key, &value, &failure)) return failure;
  CopyCut(value, buf, size);
  return 0;
}

// Strict decimal: digits only, no sign, no blanks, fits an int.
bool ParseDecimal(const std::string& text, int* out) {
  // Nine digits reach at most 999999999, below the int limit, so atoi cannot overflow. Ten digits
  // are refused even where they would fit, such as 1000000000; leading zeros pass.
  if (text.empty() || text.size() > 9 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  *out = atoi(text.c_str());
  return true;
}

}  // namespace
}  // namespace veldsys

extern "C" {

// An unreadable file, an absent key and a malformed number all give 0 without recording an error,
// so callers cannot tell them from a stored 0.
int VELDFanNumGet(void) {
  std::string value;
  int fans = 0;
  if (veldsys::LookupKey(VELD_DEFAULTS_INFO_CONF, "fan_num", &value) != veldsys::Lookup::kFound ||
      !veldsys::ParseDecimal(value, &fans)) {
    return 0;
  }
  return fans;
}

int VLIBGetSerialNumber(char* buf, int size) {
  return veldsys::SerialNumber("serial_number", buf, size);
}

int VLIBGetCustomSerialNumber(char* buf, int size) {
  return veldsys::SerialNumber("custom_serial_number", buf, size);
}

int VLIBGetOriginalSerialNumber(char* buf, int size) {
  return veldsys::SerialNumber("original_serial_number", buf, size);
}

int VLIBGetOriginalCustomSerialNumber(char* buf, int size) {
  return veldsys::SerialNumber("original_custom_serial_number", buf, size);
}

// The comparison is exact and case-sensitive, and an unreadable description also answers 0.
int VLIBCIsVTXO(void) { return veldsys::FactEquals("edition", "vm") ? 1 : 0; }

int VELDIsDockerTXO(void) { return veldsys::FactEquals("edition", "container") ? 1 : 0; }

int VELDHAIsRunning(void) { return veldsys::FactEquals("ha_running", "yes") ? 1 : 0; }

int VeldHWVersionGet(char* buf, int size) {
  if (buf == nullptr || size <= 0) return VELD_FAIL(VLIBC_ERR_BAD_PARAMETER);
  std::string text;
  veldos::Status read = veldsys::ReadWholeFile(VELD_HW_VERSION_FILE, &text);
  if (!read.Ok()) return VELD_FAIL_STATUS(VLIBC_ERR_FILE_OPEN, read);
  // Nothing here trims the text, so a line feed at its end is copied too.
  veldsys::CopyCut(text, buf, size);
  return 0;
}

int VELDDTXOGetHostVersion(VELD_HOST_VERSION* version) {
  if (version == nullptr) return VELD_FAIL(VLIBC_ERR_BAD_PARAMETER);
  std::string value;
  int failure = 0;
  if (!veldsys::DeviceFact("host_version", &value, &failure)) return failure;
  // "major.minor-build" or "major.minor-build-update".
  size_t dot = value.find('.');
  // Traced for "1.2-345-6": dot is 1, dash is 3 and dash2 is 7, giving major 1, minor 2, build
  // 345, update 6. "7-2.1" is refused because its dash precedes the dot.
  size_t dash = value.find('-');
  if (dot == std::string::npos || dash == std::string::npos || dash < dot) {
    return VELD_FAIL(VLIBC_ERR_BAD_VALUE);
  }
  size_t dash2 = value.find('-', dash + 1);
  // Parsing into a local leaves *version untouched on failure. Without a second dash, update stays
  // 0.
  VELD_HOST_VERSION parsed = {0, 0, 0, 0};
  bool ok =
      veldsys::ParseDecimal(value.substr(0, dot), &parsed.major) &&
      veldsys::ParseDecimal(value.substr(dot + 1, dash - dot - 1), &parsed.minor) &&
      veldsys::ParseDecimal(
          value.substr(dash + 1, dash2 == std::string::npos ? std::string::npos : dash2 - dash - 1),
          &parsed.build) &&
      (dash2 == std::string::npos ||
       veldsys::ParseDecimal(value.substr(dash2 + 1), &parsed.update));
  // Empty or surplus parts end here as well: "1.2-" has an empty build, and "1.2-3-4-5" leaves
  // "4-5" as the update.
  if (!ok) return VELD_FAIL(VLIBC_ERR_BAD_VALUE);
  *version = parsed;
  return 0;
}

}  // extern "C"
