// delete: removes one archive given by "path", with its sidecars, or the
// work directory a failed or killed build left. Only a path that is itself
// such an archive (one download would serve: no link, "." or ".." on the
// way, a regular file) or work directory is taken, and never what a running
// build is still writing.
#include <syslog.h>
#include <unistd.h>

#include <exception>

#include "SupportBundles.h"
#include "bundle_tasks.h"
#include "log/archives/bundle_files.h"
#include "log/archives/leftovers.h"
#include "log/archives/request_text.h"

namespace supportbundles {

using supportform::logs::ArchiveOfWorkDir;
using supportform::logs::ReadSourcesSidecar;
using supportform::logs::RemoveArchiveAndSidecars;
using supportform::logs::RemoveTree;
using supportform::logs::RequestText;

namespace {

void AnswerPath(VELD::APIResponse* response, const std::string& path) {
  Json::Value data(Json::objectValue);
  data["path"] = path;
  response->SetSuccess(data);
}

void DeleteWorkDir(VELD::APIResponse* response, const std::string& workDir) {
  if (IsLiveWorkDir(workDir, SourcesByArchive())) {
    response->SetError(SB_ERR_RUNNING);
    return;
  }
  if (RemoveTree(workDir) < 0) {
    syslog(LOG_ERR, "bundle delete: cannot remove %s", workDir.c_str());
    response->SetError(SB_ERR_FAILED);
    return;
  }
  // The task's sidecar goes too when no archive of it is left to describe.
  const std::string archive = ArchiveOfWorkDir(workDir);
  if (access(archive.c_str(), F_OK) != 0) RemoveArchiveAndSidecars(archive);
  AnswerPath(response, workDir);
}

void Delete(VELD::APIRequest* request, VELD::APIResponse* response) {
  const std::string requested = RequestText(request, "path");
  if (IsWorkDirItself(requested)) {
    DeleteWorkDir(response, requested);
    return;
  }
  std::string path;
  if (!ReadArchiveParameter("delete", request, response, &path)) return;
  if (IsSidecarTaskRunning(ReadSourcesSidecar(path))) {
    response->SetError(SB_ERR_RUNNING);
    return;
  }
  if (RemoveArchiveAndSidecars(path) < 0) {
    syslog(LOG_ERR, "bundle delete: cannot remove %s: %m", path.c_str());
    response->SetError(SB_ERR_FAILED);
    return;
  }
  AnswerPath(response, path);
}

}  // namespace

void SupportBundleDelete(VELD::APIRequest* request, VELD::APIResponse* response) {
  RunBundleHandler("delete", Delete, request, response);
}

}  // namespace supportbundles
