/*
 * Decides what remains of a bundle build. A builder first calls ClearEarlierWorkDir, then holds a
 * BuildLeftovers whose destructor cleans up on every early return. ZipStarting and Succeeded only
 * move it between three outcomes: failed before the zip step, failed after it, or complete.
 */
#include "log/build_leftovers.h"

#include <errno.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <utility>

#include "log/archives/bundle_files.h"
#include "log/archives/leftovers.h"
#include "log/archives/log_names.h"
#include "module/sf_log.h"

namespace supportform::logs {

bool FailedForLackOfSpace(const std::string& base, int err) {
  if (err == ENOSPC || err == EDQUOT) return true;
  struct statfs64 fs;
  // Without figures the answer is no, which keeps the work directory.
  if (statfs64(base.c_str(), &fs) != 0) return false;
  // With 4096-byte blocks, 6000 available blocks are 24576000 bytes, below the 26214400 threshold;
  // 6400 blocks meet it exactly and pass.
  unsigned long long avail =
      static_cast<unsigned long long>(fs.f_bavail) * static_cast<unsigned long long>(fs.f_bsize);
  // Some file systems report zero inodes in total, so a zero free count means exhaustion only when
  // f_files is set.
  bool noInode = fs.f_files > 0 && fs.f_ffree == 0;
  return avail < static_cast<unsigned long long>(kBundleSpaceThreshold) || noInode;
}

void ClearEarlierWorkDir(const std::string& workDir) {
  struct stat st;
  if (lstat(workDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if (!ForeignOwnership(workDir).empty()) return;
  if (RemoveTree(workDir) < 0) {
    SF_LOG("fail to remove temp logs (%s)", workDir.c_str());
    return;
  }
  SF_LOG("removed %s: left by an earlier build of the same process id", workDir.c_str());
}

BuildLeftovers::BuildLeftovers(std::string base, std::string workDir, std::string archive,
                               bool keepsSources)
    : base_(std::move(base)),
      workDir_(std::move(workDir)),
      archive_(std::move(archive)),
      keepsSources_(keepsSources) {}

void BuildLeftovers::Succeeded() {
  // Set before the removal, so that a work directory that cannot be removed does not make the
  // destructor discard the finished archive.
  succeeded_ = true;
  if (RemoveTree(workDir_) < 0) SF_LOG("fail to remove temp logs (%s)", workDir_.c_str());
}

BuildLeftovers::~BuildLeftovers() {
  if (succeeded_) return;
  const int err = errno;  // the failed step's, before anything here runs
  struct stat st;
  if (zipStarted_) {
    if (keepsSources_) {
      RemoveArchiveKeepingSources(archive_);
    } else {
      RemoveArchiveAndSidecars(archive_);
    }
  } else if (olderSources_.isObject() && lstat(archive_.c_str(), &st) == 0) {
    // asString throws on an array or object, and an exception leaving a destructor ends the
    // process, hence the isString test.
    const Json::Value& task = olderSources_["task_id"];
    WriteSourcesSidecar(archive_, olderSources_["sources"], task.isString() ? task.asString() : "",
                        olderSources_["incomplete_sources"]);
  }
  // The saved errno still counts after the cleanup above: ENOSPC removes the work directory even
  // if the base has room again.
  if (!FailedForLackOfSpace(base_, err)) return;  // kept for inspection
  if (RemoveTree(workDir_) < 0) {
    SF_LOG("fail to remove temp logs (%s)", workDir_.c_str());
    return;
  }
  SF_LOG("removed %s: the bundle failed for lack of space on %s", workDir_.c_str(), base_.c_str());
  // Nothing of the task is left for its sources sidecar to describe.
  if (lstat(archive_.c_str(), &st) != 0) RemoveArchiveAndSidecars(archive_);
}

}  // namespace supportform::logs
