#include "log/bundle.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <veld/sys.h>

#include <exception>
#include <memory>
#include <utility>

#include "PerformanceDiagnose/PerformanceDiagnose.h"
#include "log/archive.h"
#include "log/archives/bundle_files.h"
#include "log/archives/log_names.h"
#include "log/build_leftovers.h"
#include "log/build_slot.h"
#include "log/bundle_mask.h"
#include "log/collect_progress.h"
#include "module/SupportForm.h"
#include "module/frame/handler_frame.h"
#include "module/frame/shared_names.h"
#include "module/log_text.h"
#include "module/outcomes/failure_cause.h"
#include "module/package_info.h"
#include "module/sf_log.h"

namespace supportform::logs {
namespace {

using outcomes::NoteCause;

// The request's id of the performance reports among the sources.
const char kPerformanceSource[] = "performance";
const mode_t kWorkAreaMode = 0700;
// How long an upload's bundle waits for a build slot.
const int kUploadSlotWaitSeconds = 1800;

__attribute__((format(printf, 1, 2))) std::string FormatPath(const char* format, ...) {
  char buf[4096] = {0};
  va_list args;
  va_start(args, format);
  vsnprintf(buf, sizeof(buf), format, args);
  va_end(args);
  return buf;
}

std::string WorkDirFor(const std::string& base) {
  return FormatPath("%s/%s%ld", base.c_str(), kArchiveStem, static_cast<long>(getpid()));
}

// VELDFSMkdirP refuses a planted path (a link, a directory of another user
// or one open to others), so collectors and zip never write through one.
int CreateWorkArea(const std::string& dir) {
  if (VELDFSMkdirP(dir.c_str(), 0, 1, -1, -1, kWorkAreaMode) < 0) {
    SF_LOG("fail to VELDFSMkdirP for log");
    Json::Value details(Json::objectValue);
    details["path"] = dir;
    NoteCause("work_area", details);
    return -1;
  }
  return 0;
}

// An upload's own bundle directory goes when its build fails and leaves it
// empty (BuildLeftovers removed the partial bundle); anything else in it
// stays.
class EmptyDirRemoval {
 public:
  explicit EmptyDirRemoval(std::string dir) : dir_(std::move(dir)) {}
  ~EmptyDirRemoval() {
    if (!kept_) rmdir(dir_.c_str());
  }
  EmptyDirRemoval(const EmptyDirRemoval&) = delete;
  EmptyDirRemoval& operator=(const EmptyDirRemoval&) = delete;
  void Keep() { kept_ = true; }

 private:
  std::string dir_;
  bool kept_ = false;
};

// The sources whose logs in the bundle may be incomplete, by their folder
// in it ("txo" for the system's own logs): "failed" when a collector failed,
// "cut" when the base had less room than a bundle needs once a collector
// ended (what it wrote may be cut short). The bundle goes on either way.
class SourceMarks {
 public:
  explicit SourceMarks(std::string base) : base_(std::move(base)) {}
  void Ran(const std::string& source, bool succeeded) {
    if (FailedForLackOfSpace(base_, 0)) {
      marks_[source] = kCut;
    } else if (!succeeded && !marks_.isMember(source)) {
      marks_[source] = kFailed;
    }
  }
  const Json::Value& marks() const { return marks_; }

 private:
  static constexpr const char* kCut = "cut";
  static constexpr const char* kFailed = "failed";
  std::string base_;
  Json::Value marks_{Json::objectValue};
};

bool RunOneArgument(const std::string& program, const std::string& dir) {
  return VLIBCExec(program.c_str(), dir.c_str(), NULL, NULL, NULL) == 0;
}

bool RunWhitelist(const std::string& whitelist, const std::string& dir) {
  return VLIBCExec(kPackageWhitelistCollector, whitelist.c_str(), dir.c_str(), NULL, NULL) == 0;
}

// The cause of a failed collector run: `package` is "" for the system's.
void NoteCollectorCause(const std::string& program, const std::string& package) {
  Json::Value details(Json::objectValue);
  details["program"] = program;
  details["package"] = package;
  NoteCause("collector", details);
}

// Collects one package's logs for collect: runs what its INFO file names,
// skipping empty values; failures are logged and do not stop the task.
void CollectPackageLogs(const std::string& workDir, const std::string& pkgId,
                        CollectProgress& progress, SourceMarks& marks) {
  std::string collector, whitelist;
  bool hasCollector = ReadPackageInfoKey(pkgId, collector, kLogCollectorKey) == 0;
  bool hasWhitelist = ReadPackageInfoKey(pkgId, whitelist, kLogWhitelistKey) == 0;
  if (!hasCollector && !hasWhitelist) return;
  progress.Package(pkgId);  // only now is pkgId known to name a package
  std::string dir = FormatPath("%s/%s", workDir.c_str(), pkgId.c_str());
  if (!collector.empty()) {
    bool ran = RunOneArgument(collector, dir);
    if (!ran) SF_LOG("Fail to do log collector %s %s", collector.c_str(), LogSafeText(dir).c_str());
    marks.Ran(pkgId, ran);
  }
  if (!whitelist.empty()) {
    bool ran = RunWhitelist(whitelist, dir);
    if (!ran) {
      SF_LOG("Fail to do log collector %s %s %s", kPackageWhitelistCollector, whitelist.c_str(),
             LogSafeText(dir).c_str());
    }
    marks.Ran(pkgId, ran);
  }
}

// 0 when the performance reports were written into workDir/performance.
int CollectPerformance(PerformanceDiagnose& diagnose, const std::string& workDir) {
  std::string dir = FormatPath("%s/%s", workDir.c_str(), kPerformanceDir);
  if (CreateWorkArea(dir) < 0) return -1;
  if (diagnose.Process(dir.c_str()) < 0) {
    SF_LOG("Failed to get performance log");
    NoteCause("performance");
    return -1;
  }
  return 0;
}

// Masks the work directory when asked, packs it into `archive` and writes
// the masked bundle's side files; with `progress` (collect) the steps are
// published, the zip keeps its progress file for the status answer and
// reports the archive's digest (made while it wrote the archive) into
// `sha256` (read from the archive when the zip did not report it; "" when
// that failed too). 0 when the archive is complete.
int PackWorkDir(BundleMasking& masking, const std::string& archive, const std::string& workDir,
                BuildLeftovers& leftovers, CollectProgress* progress = nullptr,
                std::string* sha256 = nullptr) {
  if (masking.wanted()) {
    if (progress) progress->Masking();
    if (masking.MaskWorkDir(workDir) < 0) return -1;
  }
  // From here on an older archive of the same name is being replaced.
  leftovers.ZipStarting();
  RemoveStaleSideFiles(archive);
  std::unique_ptr<ZipProgressFile> zipProgress;
  if (progress) {
    progress->Compressing();
    zipProgress.reset(new ZipProgressFile(archive));
  }
  int packed = CompressArchive(archive, workDir);
  if (packed == 0 && zipProgress && sha256) {
    *sha256 = ReadZipDigest(archive);
    // A zip that did not report its digest: the archive is read once more.
    if (sha256->empty()) {
      SF_LOG("the zip reported no digest of %s: reading it from the archive", archive.c_str());
      *sha256 = ArchiveSha256(archive);
    }
  }
  zipProgress.reset();
  if (packed < 0) {
    SF_LOG("failed to compress archive");
    return -1;
  }
  return masking.wanted() ? masking.WriteSideFiles(archive, workDir) : 0;
}

// The body of PrepareLogFile; 0 with the archive path in `archive`.
// Every build slot was taken: the cause the page shows for it.
void NoteBusyCause() {
  Json::Value details(Json::objectValue);
  details["slots"] = kBuildSlots;
  NoteCause("busy", details);
}

int BuildCollectBundle(VELD::APIRequest* request, VELD::APIResponse* response,
                       BundleMasking& masking, std::string& archive) {
  Json::Value appList = request->GetAndCheckArray("app_list", 0, NULL).Get(Json::Value());
  CollectProgress progress(response, request->GetUILanguage(), appList, masking.wanted());
  PerformanceDiagnose diagnose;
  diagnose.SetDeviceObserver(
      [&progress](const char* report, const char* dev) { progress.Performance(report, dev); });
  if (masking.CheckRequest() < 0) return -1;
  // A collect that finds every slot taken is refused rather than queued: the
  // page says so at once, and nothing waits on the device.
  BuildSlot slot;
  if (slot.Busy()) {
    SF_LOG("%d bundles are being built already: this collect is refused", kBuildSlots);
    NoteBusyCause();
    return -1;
  }

  std::string base;
  if (GetAttachTmpDir(base) < 0) return -1;
  std::string workDir = WorkDirFor(base);
  std::string zipPath = FormatPath("%s%s", workDir.c_str(), kArchiveSuffix);
  const std::string taskId = VELD::APIPolling::CurrentTaskId();
  // What the bundle was asked for, and by which task, for the bundle list.
  // Written before the work directory, so that whoever finds the work
  // directory of a task (a cancel, the expiry) also finds the task's sidecar.
  if (CreateWorkArea(base) < 0) return -1;
  ClearEarlierWorkDir(workDir);
  BuildLeftovers leftovers(base, workDir, zipPath, true);
  leftovers.KeepOlderSources(ReadSourcesSidecar(zipPath));
  if (WriteSourcesSidecar(zipPath, appList, taskId) < 0) {
    SF_LOG("cannot write %s: %m", SourcesSidecarPath(zipPath).c_str());
  }
  if (CreateWorkArea(workDir) < 0) return -1;

  SourceMarks marks(base);
  progress.SystemLogs();
  std::string txoDir = FormatPath("%s/%s", workDir.c_str(), kSystemLogDir);
  bool systemRan = RunOneArgument(kSystemLogCollector, txoDir);
  if (!systemRan) SF_LOG("fail to do log collector %s %s", kSystemLogCollector, txoDir.c_str());
  marks.Ran(kSystemLogDir, systemRan);

  for (Json::Value::ArrayIndex i = 0; appList.isArray() && i < appList.size(); ++i) {
    // Only text names a source; anything else in the list is skipped.
    if (!appList[i].isString()) continue;
    std::string id = appList[i].asString();
    if (id == kPerformanceSource) {
      if (CollectPerformance(diagnose, workDir) < 0) return -1;
    } else {
      CollectPackageLogs(workDir, id, progress, marks);
    }
  }
  if (!marks.marks().empty() && WriteSourcesSidecar(zipPath, appList, taskId, marks.marks()) < 0) {
    SF_LOG("cannot write %s: %m", SourcesSidecarPath(zipPath).c_str());
  }
  masking.MarkSources(marks.marks());

  std::string sha256;
  if (PackWorkDir(masking, zipPath, workDir, leftovers, &progress, &sha256) < 0) return -1;
  // Whatever the umask: list and download serve only an archive that no one
  // but root can change.
  if (chmod(zipPath.c_str(), 0644) != 0) SF_LOG("cannot chmod %s: %m", zipPath.c_str());
  if (WriteSha256Sidecar(zipPath, sha256) < 0) {
    SF_LOG("cannot write %s: %m", Sha256SidecarPath(zipPath).c_str());
  }
  leftovers.Succeeded();
  archive = zipPath;
  return 0;
}

// The body of PrepareUploadLogFile.
int BuildUploadBundle(std::string& out, const std::string& pkgId, const Json::Value& mask,
                      const Json::Value& includeUnmasked) {
  BundleMasking masking(mask, includeUnmasked);
  if (masking.CheckRequest() < 0) return -1;
  // The request was answered already: an upload waits for its turn.
  BuildSlot slot;
  if (slot.Busy()) SF_LOG("%d bundles are being built already: waiting for a slot", kBuildSlots);
  if (slot.Busy() && !slot.WaitFor(kUploadSlotWaitSeconds)) {
    SF_LOG("%d bundles are being built already: gave up waiting", kBuildSlots);
    NoteBusyCause();
    return -1;
  }
  std::string base;
  if (GetAttachTmpDir(base) < 0) return -1;
  std::string workDir = WorkDirFor(base);
  std::string bundleDir =
      FormatPath("%s/%s%ld", base.c_str(), kUploadDirPrefix, static_cast<long>(getpid()));
  std::string bundle = FormatPath("%s/%s", bundleDir.c_str(), kUploadBundleName);
  ClearEarlierWorkDir(workDir);
  BuildLeftovers leftovers(base, workDir, bundle, false);
  if (CreateWorkArea(workDir) < 0) return -1;
  if (CreateWorkArea(bundleDir) < 0) return -1;
  EmptyDirRemoval removeBundleDir(bundleDir);

  std::string txoDir = FormatPath("%s/%s", workDir.c_str(), kSystemLogDir);
  if (!RunOneArgument(kSystemLogCollector, txoDir)) {
    SF_LOG("Fail to do log collector %s %s", kSystemLogCollector, txoDir.c_str());
    NoteCollectorCause(kSystemLogCollector, "");
    return -1;
  }

  std::string pkgDir = FormatPath("%s/%s", workDir.c_str(), pkgId.c_str());
  if (!pkgId.empty()) {
    std::string collector;
    if (ReadPackageInfoKey(pkgId, collector, kLogCollectorKey) == 0 &&
        !RunOneArgument(collector, pkgDir)) {
      SF_LOG("Fail to do log collector %s %s", collector.c_str(), LogSafeText(pkgDir).c_str());
      NoteCollectorCause(collector, pkgId);
      return -1;
    }
    std::string whitelist;
    if (ReadPackageInfoKey(pkgId, whitelist, kLogWhitelistKey) == 0 &&
        !RunWhitelist(whitelist, pkgDir)) {
      SF_LOG("Fail to do log collector %s %s %s", kPackageWhitelistCollector, whitelist.c_str(),
             LogSafeText(pkgDir).c_str());
      NoteCollectorCause(kPackageWhitelistCollector, pkgId);
      return -1;
    }
  }

  if (PackWorkDir(masking, bundle, workDir, leftovers) < 0) return -1;
  leftovers.Succeeded();
  removeBundleDir.Keep();
  out = bundle;
  return 0;
}

}  // namespace

int RemoveUploadBundle(const std::string& bundlePath) {
  if (remove(bundlePath.c_str()) != 0) return -1;
  RemoveStaleSideFiles(bundlePath);  // a masked bundle's mapping holds the originals
  size_t slash = bundlePath.find_last_of('/');
  if (slash == std::string::npos) return 0;
  std::string dir = bundlePath.substr(0, slash);
  std::string dirName = dir.substr(dir.find_last_of('/') + 1);
  if (dirName.compare(0, strlen(kUploadDirPrefix), kUploadDirPrefix) == 0) {
    int saved = errno;
    rmdir(dir.c_str());  // empty now; a failure only leaves an empty directory
    errno = saved;
  }
  return 0;
}

}  // namespace supportform::logs

using namespace supportform::logs;
using supportform::RunHandlerFrame;

void PrepareLogFile(VELD::APIRequest* request, VELD::APIResponse* response, void* /*data*/) {
  if (!request || !response) return;
  RunHandlerFrame(
      [&] {
        Json::Value result(Json::objectValue);
        result["finished"] = false;
        response->SetSuccess(result);

        std::string archive;
        BundleMasking masking(request->GetParam("mask", Json::Value()),
                              request->GetParam(kIncludeUnmaskedParam, Json::Value()));
        supportform::outcomes::CauseScope cause;
        if (BuildCollectBundle(request, response, masking, archive) < 0) {
          // The cause before the error: whoever sees the task failed can read
          // why at once (a look in between sees a "failed" step, which the
          // page shows as no step of its list).
          CollectProgress(response, "", request->GetParam("app_list", Json::Value()),
                          masking.wanted())
              .Failed(cause.Cause());
          response->SetError(SF_ERR_FAILED);
          return;
        }
        result["finished"] = true;
        result["path"] = archive;
        response->SetSuccess(result);
      },
      // The task has answered "not finished" already: a failure replaces it.
      [&](const char* what) {
        SF_LOG("collect log task failed: %s", what);
        response->SetError(SF_ERR_FAILED);
      });
}

int PrepareUploadLogFile(std::string& out, const std::string& pkgId, const Json::Value& mask,
                         const Json::Value& includeUnmasked) {
  return BuildUploadBundle(out, pkgId, mask, includeUnmasked);
}
