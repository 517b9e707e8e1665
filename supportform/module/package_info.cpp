#include "module/package_info.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <veld/sys.h>

#include "module/frame/shared_names.h"
#include "module/log_text.h"
#include "module/sf_log.h"

using namespace supportform;

namespace {

const size_t kValueSize = 4096;

std::string InfoPath(const std::string& pkgId) {
  return std::string(kPackagesDir) + "/" + pkgId + "/" + kPackageInfoFile;
}

// Reads `key` of `infoPath` into `out`; false (out unchanged) when the key is
// absent or the file unreadable.
bool ReadKey(const std::string& infoPath, const std::string& key, std::string& out) {
  char value[kValueSize];
  memset(value, 0, sizeof(value));
  if (VLIBCFileGetKeyValue(infoPath.c_str(), key.c_str(), value, sizeof(value), 0) <= 0) {
    return false;
  }
  out = value;
  return true;
}

}  // namespace

int ReadPackageInfoKey(const std::string& pkgId, std::string& value, const std::string& key) {
  static_assert(PATH_MAX <= kValueSize, "realpath needs PATH_MAX bytes");
  const std::string infoPath = InfoPath(pkgId);
  char resolved[kValueSize];
  memset(resolved, 0, sizeof(resolved));
  if (realpath(infoPath.c_str(), resolved) == nullptr) return -1;
  // An id that leads anywhere but to the package's own INFO file ("..",
  // links, extra slashes, an embedded NUL) resolves to a different text.
  if (infoPath != resolved) {
    SF_LOG("info_path & realpath differ, %s %s", LogSafeText(infoPath).c_str(),
           LogSafeText(resolved).c_str());
    return -1;
  }
  return ReadKey(infoPath, key, value) ? 0 : -1;
}

int GetPackageDisplayName(const std::string& pkgId, const std::string& lang, std::string& name) {
  const std::string infoPath = InfoPath(pkgId);
  if (ReadKey(infoPath, kDisplayNameLanguagePrefix + lang, name)) return 0;
  if (ReadKey(infoPath, kDisplayNameKey, name)) return 0;
  return -1;
}
