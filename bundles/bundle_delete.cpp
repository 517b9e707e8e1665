// delete: removes one finished archive given by "path", with its sidecars.
// Only a path that is itself a bundle archive download would serve is
// taken: no link, "." or ".." on the way, a regular file, and not the
// archive a running collect task is still writing.
#include <syslog.h>

#include <exception>

#include "SupportBundles.h"
#include "bundle_tasks.h"
#include "log/archives/bundle_files.h"

namespace supportbundles {

using supportform::logs::ReadSourcesSidecar;
using supportform::logs::RemoveArchiveAndSidecars;

namespace {

bool IsBeingWritten(const std::string& archive) {
  Json::Value about = ReadSourcesSidecar(archive);
  if (!about["task_id"].isString() || about["task_id"].asString().empty()) return false;
  VELD::APIPolling polling;  // the framework's own view: any user's task counts
  VELD::TaskRecord task;
  return polling.Read(about["task_id"].asString(), &task) && IsRunningRecord(task);
}

void Delete(VELD::APIRequest* request, VELD::APIResponse* response) {
  std::string path;
  if (!ReadArchiveParameter("delete", request, response, &path)) return;
  if (IsBeingWritten(path)) {
    response->SetError(SB_ERR_RUNNING);
    return;
  }
  if (RemoveArchiveAndSidecars(path) < 0) {
    syslog(LOG_ERR, "bundle delete: cannot remove %s: %m", path.c_str());
    response->SetError(SB_ERR_FAILED);
    return;
  }
  Json::Value data(Json::objectValue);
  data["path"] = path;
  response->SetSuccess(data);
}

}  // namespace

void SupportBundleDelete(VELD::APIRequest* request, VELD::APIResponse* response) {
  AnswerForAdmin("delete", Delete, request, response);
}

}  // namespace supportbundles
