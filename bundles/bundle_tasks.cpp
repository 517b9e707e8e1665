/*
 * Answers what the bundle API and the expiry ask before they touch a task, an archive or a work
 * directory: is it the caller's, is it what its path claims, does a build still work on it. The
 * request readers send the error answer themselves, so a handler just returns on false. The
 * liveness checks join two sources: the sidecar of an archive, which names a task, and the polling
 * service's record of that task. SourcesByArchive reads the sidecars once, and the checks that
 * look up an archive get that map passed in.
 */
#include "bundle_tasks.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <syslog.h>

#include <algorithm>
#include <exception>

#include "PerformanceDiagnose/readahead/readahead_record.h"
#include "SupportBundles.h"
#include "log/archives/archive_name.h"
#include "log/archives/bundle_files.h"
#include "log/archives/leftovers.h"
#include "log/archives/log_names.h"
#include "log/archives/request_text.h"
#include "module/frame/handler_frame.h"

namespace supportbundles {

using supportform::AnswerErrorIfUnanswered;
using supportform::RunHandlerFrame;
using supportform::logs::ArchivesWithSourcesSidecar;
using supportform::logs::IsServableArchive;
using supportform::logs::kCollectTaskPrefix;
using supportform::logs::ReadSourcesSidecar;
using supportform::logs::RequestText;

void RunBundleHandler(const char* method, void (*body)(VELD::APIRequest*, VELD::APIResponse*),
                      VELD::APIRequest* request, VELD::APIResponse* response) {
  RunHandlerFrame([&] { body(request, response); },
                  [&](const char* what) {
                    syslog(LOG_ERR, "bundle %s failed: %s", method, what);
                    AnswerErrorIfUnanswered(*response, SB_ERR_FAILED);
                  });
}

namespace {

// realpath resolves links, "." and "..", so a path equal to its own resolution had none:
// "/tmp/x/../a" becomes "/tmp/a" and is refused, as is a relative path. A missing file fails here
// too, since realpath then returns null.
bool IsArchiveItself(const std::string& path) {
  char resolved[PATH_MAX] = {0};
  struct stat st;
  return realpath(path.c_str(), resolved) != nullptr && path == resolved &&
         IsServableArchive(path) && lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// On top of the path test the directory must pass ForeignOwnership, whose empty text means no
// objection.
bool IsWorkDirItself(const std::string& path) {
  char resolved[PATH_MAX] = {0};
  struct stat st;
  return realpath(path.c_str(), resolved) != nullptr && path == resolved &&
         supportform::logs::IsWorkDirName(path) && lstat(path.c_str(), &st) == 0 &&
         S_ISDIR(st.st_mode) && supportform::logs::ForeignOwnership(path).empty();
}

bool ReadOwnTaskRecord(VELD::APIRequest* request, VELD::APIResponse* response, std::string* taskId,
                       VELD::TaskRecord* record) {
  *taskId = RequestText(request, "task_id");
  if (taskId->empty()) {
    response->SetError(SB_ERR_NO_PARAMETER);
    return false;
  }
  const std::string prefix = std::string(kCollectTaskPrefix) + "_";
  // The underscore belongs to the prefix, so an id that merely starts with the same letters is
  // refused. An id shorter than the prefix compares unequal too, and no record is read for either.
  if (taskId->compare(0, prefix.size(), prefix) != 0) {
    response->SetError(SB_ERR_NOT_YOUR_TASK);
    return false;
  }
  VELD::APIPolling polling(request);
  if (!polling.Read(*taskId, record)) {
    response->SetError(SB_ERR_POLLING, Json::Value(polling.GetError()));
    return false;
  }
  // The owner is known only from the record, so this comes after the read. *record is filled by
  // then although the result is false, and callers must not use it.
  if (record->user != request->Context().user) {
    response->SetError(SB_ERR_NOT_YOUR_TASK);
    return false;
  }
  return true;
}

bool ReadArchiveParameter(const char* method, VELD::APIRequest* request,
                          VELD::APIResponse* response, std::string* path) {
  *path = RequestText(request, "path");
  if (path->empty()) {
    response->SetError(SB_ERR_NO_PARAMETER);
    return false;
  }
  if (!IsArchiveItself(*path)) {
    syslog(LOG_ERR, "bundle %s refused: not a bundle archive", method);
    response->SetError(SB_ERR_NOT_AN_ARCHIVE);
    return false;
  }
  // One that another user could have planted is none of the device's.
  std::string foreign = supportform::logs::ForeignOwnership(*path);
  if (!foreign.empty()) {
    syslog(LOG_ERR, "bundle %s refused: %s is not the device's own (%s)", method, path->c_str(),
           foreign.c_str());
    response->SetError(SB_ERR_NOT_AN_ARCHIVE);
    return false;
  }
  return true;
}

bool IsRunningRecord(const VELD::TaskRecord& task) {
  if (task.state != VELD::TaskState::kStarted && task.state != VELD::TaskState::kRunning) {
    return false;
  }
  const Json::Value& answer = task.answer;
  if (!answer.isObject()) return true;  // not answered yet
  const Json::Value& data = answer["data"];
  // A successful answer without data, or with "finished" false or absent, still counts as running;
  // "success" false ends it even while the state says running.
  return answer["success"].asBool() && !(data.isObject() && data["finished"].asBool());
}

std::map<std::string, Json::Value> SourcesByArchive() {
  std::map<std::string, Json::Value> sidecars;
  for (const std::string& archive : ArchivesWithSourcesSidecar()) {
    Json::Value about = ReadSourcesSidecar(archive);
    // Only objects enter the map, so its users can look up "task_id" at once; JsonCpp raises an
    // error when an array or a number is indexed by name.
    if (about.isObject()) sidecars[archive] = about;
  }
  return sidecars;
}

bool IsSidecarTaskRunning(const Json::Value& about) {
  if (!about["task_id"].isString() || about["task_id"].asString().empty()) return false;
  VELD::APIPolling polling;  // the framework's own view: any user's task counts
  VELD::TaskRecord task;
  // A record that cannot be read counts as not running.
  return polling.Read(about["task_id"].asString(), &task) && IsRunningRecord(task);
}

bool IsLiveWorkDir(const std::string& workDir, const std::map<std::string, Json::Value>& sidecars) {
  if (supportform::logs::BuilderAlive(workDir)) return true;
  auto about = sidecars.find(supportform::logs::ArchiveOfWorkDir(workDir));
  // With no living builder and no sidecar entry, nothing vouches for the directory, so it is not
  // live.
  return about != sidecars.end() && IsSidecarTaskRunning(about->second);
}

bool IsIncompleteArchive(const std::string& archive,
                         const std::map<std::string, Json::Value>& sidecars) {
  auto about = sidecars.find(archive);
  if (about == sidecars.end() || !about->second["task_id"].isString()) return false;
  if (!supportform::logs::ReadSha256Sidecar(archive).empty()) return false;
  VELD::APIPolling polling;
  VELD::TaskRecord task;
  // With neither digest nor record, nothing shows that the build finished, so the archive counts
  // as incomplete.
  if (!polling.Read(about->second["task_id"].asString(), &task)) return true;
  if (IsRunningRecord(task)) return false;  // still being written
  const Json::Value& answer = task.answer;
  return !(answer.isObject() && answer["success"].asBool() && answer["data"].isObject() &&
           answer["data"]["finished"].asBool());
}

std::string ArchiveOfTask(const std::map<std::string, Json::Value>& sidecars,
                          const std::string& taskId) {
  for (const auto& sidecar : sidecars) {
    if (sidecar.second["task_id"].isString() && sidecar.second["task_id"].asString() == taskId) {
      return sidecar.first;
    }
  }
  return "";
}

void SetBackLeftReadahead(const char* who, int waitMs) {
  for (const auto& left : supportform::perf::RestoreLeftReadahead(waitMs)) {
    if (left.restored) {
      syslog(LOG_INFO, "%s: read-ahead of %s set back to %s after an interrupted diagnosis", who,
             left.dev.c_str(), left.value.c_str());
    } else {
      syslog(LOG_ERR, "%s: cannot set the read-ahead of %s back to %s", who, left.dev.c_str(),
             left.value.c_str());
    }
  }
}

}  // namespace supportbundles
