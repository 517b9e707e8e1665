// cancel: stops one of the caller's running collect tasks ("task_id")
// through the polling service, which ends the task with every program it
// started, then removes the task's work directory, partial archive and
// sidecars. The task's record stays and reads as stopped.
#include <syslog.h>
#include <veld/sys.h>

#include <exception>

#include "SupportBundles.h"
#include "bundle_tasks.h"
#include "log/archives/bundle_files.h"
#include "log/archives/log_names.h"
#include "log/archives/request_text.h"
#include "module/frame/shared_names.h"

namespace supportbundles {

using supportform::kRemoveProgram;
using supportform::logs::kArchiveSuffix;
using supportform::logs::RemoveArchiveAndSidecars;

namespace {

// How long the killed task may take to let go of a disk's read-ahead lock.
constexpr int kDyingTaskWaitMs = 5000;

// The work directory an archive is packed from: the archive without ".zip".
std::string WorkDirOf(const std::string& archive) {
  return archive.substr(0, archive.size() - (sizeof(kArchiveSuffix) - 1));
}

int RemoveTaskFiles(const std::string& archive) {
  std::string workDir = WorkDirOf(archive);
  int result = 0;
  if (VLIBCExecl(kRemoveProgram, VLIBC_EXEC_QUIET, "-rf", workDir.c_str(), (char*)NULL) != 0) {
    syslog(LOG_ERR, "bundle cancel: cannot remove %s", workDir.c_str());
    result = -1;
  }
  if (RemoveArchiveAndSidecars(archive) < 0) {
    syslog(LOG_ERR, "bundle cancel: cannot remove %s: %m", archive.c_str());
    result = -1;
  }
  return result;
}

void Cancel(VELD::APIRequest* request, VELD::APIResponse* response) {
  std::string taskId;
  VELD::TaskRecord record;
  if (!ReadOwnTaskRecord(request, response, &taskId, &record)) return;
  VELD::APIPolling polling(request);
  if (!IsRunningRecord(record)) {
    response->SetError(SB_ERR_NOT_RUNNING);
    return;
  }
  if (polling.Stop(taskId, false) != 0) {
    response->SetError(SB_ERR_POLLING, Json::Value(polling.GetError()));
    return;
  }
  // A task stopped during its read-ahead sweep cannot set the disk back.
  SetBackLeftReadahead("bundle cancel", kDyingTaskWaitMs);
  // A task stopped before it chose its archive has left nothing to remove.
  std::string archive = ArchiveOfTask(SourcesByArchive(), taskId);
  if (!archive.empty() && RemoveTaskFiles(archive) < 0) {
    response->SetError(SB_ERR_FAILED);
    return;
  }
  Json::Value data(Json::objectValue);
  data["task_id"] = taskId;
  data["stopped"] = true;
  response->SetSuccess(data);
}

}  // namespace

void SupportBundleCancel(VELD::APIRequest* request, VELD::APIResponse* response) {
  RunBundleHandler("cancel", Cancel, request, response);
}

}  // namespace supportbundles
