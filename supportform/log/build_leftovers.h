// What a bundle build leaves behind when it fails.
//
// The work directory stays for inspection, with whatever the collectors
// wrote, except when the build failed for lack of space: kept, the logs
// would keep the base's file system full, so they are removed and syslog
// says so in a line of its own. An archive at the build's archive path is
// touched only once the zip step began to replace it; a failure after that
// removes the partial archive and its side files.
#ifndef SF_BUILD_LEFTOVERS_H_
#define SF_BUILD_LEFTOVERS_H_

#include <json/json.h>

#include <string>
#include <utility>

namespace supportform::logs {

// True when a step that just failed (with `err` its errno, 0 when unknown)
// failed for lack of space: `err` is ENOSPC or EDQUOT, or the file system of
// `base` offers less than kBundleSpaceThreshold bytes or no free inode.
bool FailedForLackOfSpace(const std::string& base, int err);

// A work directory of this process's id that is already there was left by
// an earlier build whose process had the same id (kept after a failure, or
// killed): it is removed (logged) before this build uses the name, so that
// no old file finds its way into the new bundle. One another user planted
// is left for the work area's own check to refuse.
void ClearEarlierWorkDir(const std::string& workDir);

class BuildLeftovers {
 public:
  // A build in `workDir` below `base` that packs into `archive`. With
  // `keepsSources` the archive's sources sidecar stays beside a kept work
  // directory: it names the task the directory belongs to.
  BuildLeftovers(std::string base, std::string workDir, std::string archive, bool keepsSources);
  ~BuildLeftovers();
  BuildLeftovers(const BuildLeftovers&) = delete;
  BuildLeftovers& operator=(const BuildLeftovers&) = delete;

  // The sources sidecar an older archive of the same name had before this
  // build wrote its own (null: none): put back when the build fails before
  // its zip step, as the older archive is then still there.
  void KeepOlderSources(Json::Value older) { olderSources_ = std::move(older); }
  // The zip step is about to replace whatever lies at the archive path.
  void ZipStarting() { zipStarted_ = true; }
  // The archive is complete: the work directory goes, the archive stays.
  void Succeeded();

 private:
  std::string base_, workDir_, archive_;
  bool keepsSources_;
  Json::Value olderSources_;
  bool zipStarted_ = false;
  bool succeeded_ = false;
};

}  // namespace supportform::logs

#endif  // SF_BUILD_LEFTOVERS_H_
