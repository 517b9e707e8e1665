// Settings files through the system library's reader and writer, on a real
// file: a write that is accepted reads back as written and leaves every
// other key as it was; a refused write leaves the file untouched; the
// readers take any file text.
#include <fuzzer/FuzzedDataProvider.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <veld/sys.h>

#include <fstream>
#include <sstream>

#include "fuzz_check.h"

namespace {

const char kDir[] = "/tmp/veld-fuzz-settings";
const char kFile[] = "/tmp/veld-fuzz-settings/settings.conf";
const char kQuotedFormat[] = "%s=\"%s\"\n";
const char* const kFormats[] = {kQuotedFormat, "%s=%s\n", "%s=%s", "%s = \"%s\"  # %%\n"};

void WriteText(const std::string& text) {
  std::ofstream out(kFile, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string ReadText() {
  std::ifstream in(kFile, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The value of `key` as the reader gives it; "absent" has `found` false.
struct Read {
  bool found = false;
  std::string value;
  bool operator==(const Read& o) const { return found == o.found && value == o.value; }
};

Read Get(const std::string& key) {
  static char buf[1 << 16];
  Read r;
  int n = VLIBCFileGetKeyValue(kFile, key.c_str(), buf, sizeof(buf), 0);
  if (n > 0) {
    r.found = true;
    r.value = buf;
    // The count is the value's length + 1; a NUL inside ends the text early.
    FUZZ_CHECK(static_cast<size_t>(n) >= strlen(buf) + 1);
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  mkdir(kDir, 0700);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string before = in.ConsumeRandomLengthString(4096);
  // Texts as C strings: the library sees them up to their first NUL.
  const std::string key = in.ConsumeRandomLengthString(64).c_str();
  const std::string other = in.ConsumeRandomLengthString(64).c_str();
  const std::string value = in.ConsumeRandomLengthString(1024).c_str();
  std::string format = kFormats[in.ConsumeIntegralInRange<size_t>(0, 3)];
  // A caller's own format may make a line that reads as another key.
  const bool ownFormat = in.ConsumeBool();
  if (ownFormat) format = in.ConsumeRandomLengthString(32).c_str();
  const std::string section = in.ConsumeRandomLengthString(32).c_str();

  WriteText(before);
  if (key.empty()) return 0;
  const Read otherBefore = Get(other);
  const Read keyBefore = Get(key);
  // The key test compares the whole value, the reader's copy ends at a NUL.
  if (before.find('\0') == std::string::npos) {
    FUZZ_CHECK((VLIBCFileCheckKeyValue(kFile, key.c_str(), value.c_str(), 0) != 0) ==
               (keyBefore.found && keyBefore.value == value));
  }
  char sectionValue[256];
  VLIBCFileGetSectionValue(kFile, section.c_str(), key.c_str(), sectionValue, sizeof(sectionValue));

  if (VLIBCFileSetKeyValue(kFile, key.c_str(), value.c_str(), format.c_str()) != 0) {
    FUZZ_CHECK(ReadText() == before);
    return 0;
  }
  if (format == kQuotedFormat) {
    Read written = Get(key);
    FUZZ_CHECK(written.found);
    FUZZ_CHECK(written.value == value);
  }
  if (!ownFormat && !other.empty() && other != key) FUZZ_CHECK(Get(other) == otherBefore);
  return 0;
}
