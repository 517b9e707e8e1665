/*
 * Finds the log sources that a debug bundle can draw on and keeps the stored choice for each of
 * them. A glob over the packages directory yields candidate ids, which are kept when their package
 * information offers logs and a display name can be read. That one listing feeds both the page's
 * source list and the set handler, so a package missing from the first is not written by the
 * second. Choices are read with a "yes" test on the settings file and written as root. The listing
 * is not cached: it scans the directory again on every call.
 */
#include "service/log_filters.h"

#include <glob.h>
#include <stdio.h>
#include <string.h>
#include <veld/sys.h>

#include "module/SupportForm.h"
#include "module/frame/shared_names.h"
#include "module/package_info.h"
#include "service/info_write.h"
#include "service/service_names.h"
#include "service/set_handler.h"

using supportform::kLogCollectorKey;
using supportform::kLogWhitelistKey;
using supportform::kPackagesDir;
using namespace supportform::service;

namespace {

const char kPerformanceId[] = "performance";

class GlobListing {
 public:
  explicit GlobListing(const char* pattern) {
    memset(&glob_, 0, sizeof(glob_));
    // GLOB_ERR turns an unreadable directory into a failure instead of a partial list. The struct
    // is zeroed beforehand because the destructor passes it to globfree even after a failed glob.
    ok_ = glob(pattern, GLOB_ERR, NULL, &glob_) == 0;
  }
  ~GlobListing() { globfree(&glob_); }
  // A copy would share the path array, and both destructors would free it.
  GlobListing(const GlobListing&) = delete;
  GlobListing& operator=(const GlobListing&) = delete;
  // No entries when the listing failed or matched nothing.
  size_t Count() const { return ok_ ? glob_.gl_pathc : 0; }
  // Needs i < Count(); the text belongs to the listing and ends with it.
  const char* At(size_t i) const { return glob_.gl_pathv[i]; }

 private:
  glob_t glob_;
  bool ok_;
};

bool OffersLogs(const std::string& pkgId) {
  std::string value;
  // Only the return codes count, the text read is dropped. The whitelist key is tried when the
  // collector key could not be read.
  return ReadPackageInfoKey(pkgId, value, kLogCollectorKey) == 0 ||
         ReadPackageInfoKey(pkgId, value, kLogWhitelistKey) == 0;
}

std::string PerformanceDisplayName(const std::string& lang) {
  char szPath[4096] = {0};
  snprintf(szPath, sizeof(szPath), kUiStringsFileFormat, lang.c_str());
  char szName[256] = {0};
  // A missing file, section or key leaves the name empty.
  VLIBCFileGetSectionValue(szPath, kUiStringsSection, kPerformanceNameKey, szName, sizeof(szName));
  return szName;
}

Json::Value AppListElement(const std::string& id, const std::string& name,
                           const std::string& filterKey) {
  Json::Value element(Json::objectValue);
  element["id"] = id;
  element["name"] = name;
  element["enable"] = VLIBCFileCheckKeyValue(VELD_INFO_CONF, filterKey.c_str(), "yes", 0) != 0;
  return element;
}

}  // namespace

namespace supportform::service {

std::string PackageFilterKey(const std::string& pkgId) { return kFilterPrefix + pkgId; }

std::vector<LogPackage> ListLogPackages(const std::string& lang) {
  // Every entry of the packages directory; the package id follows the
  // directory's path and its slash.
  const std::string packagesDir = std::string(kPackagesDir) + "/";
  std::vector<LogPackage> packages;
  GlobListing listing((packagesDir + "*").c_str());
  for (size_t i = 0; i < listing.Count(); ++i) {
    const std::string entry = listing.At(i);
    // An entry no longer than the prefix has no id: substr would give an empty one at equal length
    // and throw beyond it.
    if (entry.size() <= packagesDir.size()) {
      continue;
    }
    LogPackage package;
    package.id = entry.substr(packagesDir.size());
    if (!OffersLogs(package.id)) {
      continue;
    }
    if (GetPackageDisplayName(package.id, lang, package.name) != 0) {
      continue;
    }
    packages.push_back(package);
  }
  return packages;
}

}  // namespace supportform::service

void GetAppList(const std::string& lang, Json::Value& appList) {
  appList = Json::Value(Json::arrayValue);
  appList.append(
      AppListElement(kPerformanceId, PerformanceDisplayName(lang), kFilterPerformanceKey));
  for (const LogPackage& package : ListLogPackages(lang)) {
    appList.append(AppListElement(package.id, package.name, PackageFilterKey(package.id)));
  }
}

int WriteLogFilterKey(bool enable, const std::string& key) {
  return SetInfoKeyAsRoot(key.c_str(), enable ? "yes" : "no");
}

int SetLogFilter(bool enable, const std::string& key) {
  // The system logs' filter is rewritten every time.
  if (key == kFilterTxoKey) {
    return WriteLogFilterKey(enable, key);
  }
  const bool chosen = VLIBCFileCheckKeyValue(VELD_INFO_CONF, key.c_str(), "yes", 0) != 0;
  // With "yes" stored, true ends here and false goes on to write "no".
  if (chosen == enable) {
    return 0;
  }
  return WriteLogFilterKey(enable, key);
}

void SupportFormServiceSetLogGen(VELD::APIRequest* request, VELD::APIResponse* response) {
  RunSetHandler(request, response, [](VELD::APIRequest& request, VELD::APIResponse& response) {
    std::vector<std::string> keys = {kFilterTxoKey, kFilterPerformanceKey};
    for (const LogPackage& package : ListLogPackages(request.GetUILanguage())) {
      keys.push_back(PackageFilterKey(package.id));
    }
    for (const std::string& key : keys) {
      // A filter that is not sent keeps its stored choice, unlike in the full settings call, where
      // a missing parameter counts as false.
      if (!request.HasParam(key)) {
        continue;
      }
      const bool enable = request.GetAndCheckBool(key, 0, NULL).Get(false);
      if (SetLogFilter(enable, key) < 0) {
        response.SetError(SF_ERR_FAILED, Json::Value());
        // Keys written before the failing one keep their new values.
        return;
      }
    }
    response.SetSuccess(Json::Value());
  });
}
