/*
 * Removes what old builds left behind, measured against one cutoff: archives first, then work
 * directories, then sidecars that have neither, and last the ended task records. Age alone is not
 * enough for the first three: a task that still works keeps its files. The sidecar map is read
 * once, before any removal, so later steps can meet entries whose files are already gone.
 */
#include "expiry.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <veld/sys.h>
#include <veld/webapi.h>

#include "bundle_names.h"
#include "bundle_tasks.h"
#include "log/archives/bundle_files.h"
#include "log/archives/leftovers.h"
#include "module/frame/shared_names.h"

namespace supportbundles {

using supportform::kModuleSettingsFile;
using supportform::logs::ListArchives;
using supportform::logs::ListWorkDirs;
using supportform::logs::RemoveArchiveAndSidecars;
using supportform::logs::RemoveTree;
using supportform::logs::SourcesSidecarPath;
using supportform::logs::WorkDirOfArchive;

namespace {

// A century of hours: more is taken for a typing error.
const long kMaxAgeHoursLimit = 876000;

// lstat takes the time of a link itself, not of its target. A path that is gone or cannot be read
// counts as not older, so a failed look removes nothing.
bool IsOlder(const std::string& path, time_t cutoff) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && st.st_mtime < cutoff;
}

}  // namespace

int BundleMaxAgeHours() {
  char value[64] = {0};
  if (VLIBCFileGetKeyValue(kModuleSettingsFile, kMaxAgeKey, value, sizeof(value), 0) <= 0) {
    return kDefaultBundleMaxAgeHours;
  }
  char* end = nullptr;
  // strtol sets errno on overflow but never clears it, hence the reset. "48" passes; "48h" stops
  // before the end and "0" is not positive, so both give the default.
  errno = 0;
  long hours = strtol(value, &end, 10);
  if (errno != 0 || end == value || *end != '\0' || hours <= 0 || hours > kMaxAgeHoursLimit) {
    syslog(LOG_ERR, "%s: %s=\"%s\" is no number of hours; %d taken", kModuleSettingsFile,
           kMaxAgeKey, value, kDefaultBundleMaxAgeHours);
    return kDefaultBundleMaxAgeHours;
  }
  return static_cast<int>(hours);
}

ExpiryResult ExpireBundles(time_t now) {
  ExpiryResult result;
  // The cast comes before the multiplication: the limit of 876000 hours is 3153600000 seconds, too
  // much for a 32-bit int. With 72 hours the cutoff lies 259200 seconds back.
  const time_t cutoff = now - static_cast<time_t>(BundleMaxAgeHours()) * 3600;
  std::map<std::string, Json::Value> sidecars = SourcesByArchive();
  for (const std::string& archive : ListArchives()) {
    auto about = sidecars.find(archive);
    if (!IsOlder(archive, cutoff) ||
        (about != sidecars.end() && IsSidecarTaskRunning(about->second))) {
      continue;
    }
    if (RemoveArchiveAndSidecars(archive) == 0) {
      ++result.archives;
      syslog(LOG_INFO, "expired bundle %s removed", archive.c_str());
    } else {
      ++result.failures;
      syslog(LOG_ERR, "cannot remove expired bundle %s: %m", archive.c_str());
    }
  }
  // Work directories of builds that ended long ago: kept after a failure
  // for inspection, or left by a builder that was killed.
  for (const std::string& workDir : ListWorkDirs()) {
    if (!IsOlder(workDir, cutoff) || IsLiveWorkDir(workDir, sidecars)) continue;
    if (RemoveTree(workDir) == 0) {
      ++result.workDirs;
      syslog(LOG_INFO, "expired work directory %s removed", workDir.c_str());
    } else {
      ++result.failures;
      syslog(LOG_ERR, "cannot remove expired work directory %s", workDir.c_str());
    }
  }
  // Sidecars of tasks that failed or were stopped before their archive.
  for (const auto& sidecar : sidecars) {
    const std::string sources = SourcesSidecarPath(sidecar.first);
    // An entry whose sidecar went with its archive in the first loop drops out here, as IsOlder is
    // false for a missing file.
    if (access(sidecar.first.c_str(), F_OK) != 0 && IsOlder(sources, cutoff) &&
        !IsSidecarTaskRunning(sidecar.second) &&
        access(WorkDirOfArchive(sidecar.first).c_str(), F_OK) != 0) {
      RemoveArchiveAndSidecars(sidecar.first);
    }
  }
  result.records = VELD::APIPolling::RemoveEndedBefore(cutoff);
  SetBackLeftReadahead("bundle expiry", 0);
  return result;
}

}  // namespace supportbundles
