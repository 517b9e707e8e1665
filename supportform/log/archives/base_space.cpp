/*
 * Measures anew on each call: the folder list is globbed, each folder goes through statfs64, and
 * those that answer become JSON entries in list order.
 */
#include "log/archives/base_space.h"

#include <glob.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <string>
#include <vector>

#include "log/archives/log_names.h"

namespace supportform::logs {
namespace {

std::vector<std::string> BaseFolders() {
  std::vector<std::string> folders;
  const std::string volumes = std::string(kVolumePrefix) + "[0-9]*";
  glob_t found;
  // A digit followed by anything matches, so the names are not checked to be pure numbers.
  if (glob(volumes.c_str(), GLOB_ONLYDIR, nullptr, &found) == 0) {
    for (size_t i = 0; i < found.gl_pathc; ++i) folders.push_back(found.gl_pathv[i]);
  }
  globfree(&found);
  folders.push_back(kFallbackBaseRoot);
  folders.push_back(kFallbackBaseTmp);
  return folders;
}

}  // namespace

long long FreeBytesAt(const std::string& dir) {
  struct statfs64 fs;
  if (statfs64(dir.c_str(), &fs) != 0) return -1;
  // f_bavail leaves out blocks reserved for root: 1,000,000 blocks of 4096 bytes give
  // 4,096,000,000.
  return static_cast<long long>(static_cast<unsigned long long>(fs.f_bavail) *
                                static_cast<unsigned long long>(fs.f_bsize));
}

Json::Value BaseSpaces() {
  Json::Value bases(Json::arrayValue);
  for (const std::string& folder : BaseFolders()) {
    long long free = FreeBytesAt(folder);
    // A full file system yields 0 and stays listed; only a failed query is skipped.
    if (free < 0) continue;
    Json::Value base(Json::objectValue);
    base["path"] = folder + kBaseDirSuffix;
    base["free"] = static_cast<Json::Int64>(free);
    base["enough"] = free >= kBundleSpaceThreshold;
    bases.append(base);
  }
  return bases;
}

}  // namespace supportform::logs
