// The collect tasks of the polling service as the bundle API sees them.
#ifndef SUPPORT_BUNDLES_TASKS_H_
#define SUPPORT_BUNDLES_TASKS_H_

#include <veld/webapi.h>

#include <map>
#include <string>

namespace supportbundles {

// Runs one method of the bundle API for an administrator (the web server
// lets no one else call the support centre's APIs): an exception that
// escapes `body` is logged and, when nothing was answered yet, answered
// SB_ERR_FAILED.
void RunBundleHandler(const char* method, void (*body)(VELD::APIRequest*, VELD::APIResponse*),
                      VELD::APIRequest* request, VELD::APIResponse* response);

// True when the task still works: started or running, and its last answer
// (if any) is success and not finished.
bool IsRunningRecord(const VELD::TaskRecord& task);

// Reads the collect task named by "task_id": true with its id and record
// when it is one of the caller's; otherwise answers
// SB_ERR_NO_PARAMETER, SB_ERR_NOT_YOUR_TASK (not a collect task, or
// another user's) or SB_ERR_POLLING and returns false.
bool ReadOwnTaskRecord(VELD::APIRequest* request, VELD::APIResponse* response, std::string* taskId,
                       VELD::TaskRecord* record);

// Reads the archive named by "path" for `method`: true with `path` set when
// it is itself a bundle archive download would serve (no link, "." or ".."
// on the way, a regular file, the device's own); otherwise answers
// SB_ERR_NO_PARAMETER or SB_ERR_NOT_AN_ARCHIVE (logged) and returns false.
bool ReadArchiveParameter(const char* method, VELD::APIRequest* request,
                          VELD::APIResponse* response, std::string* path);

// True when `path` is itself a work directory of a build (no link, "." or
// ".." on the way, a directory directly in a temporary base).
bool IsWorkDirItself(const std::string& path);

// Archive path -> its sidecar's object, for every sidecar "<archive>.sources.json"
// in the temporary bases (whether the archive exists or not).
std::map<std::string, Json::Value> SourcesByArchive();

// The archive a collect task writes, from the sidecars; "" when none names it.
std::string ArchiveOfTask(const std::map<std::string, Json::Value>& sidecars,
                          const std::string& taskId);

// Sets back every disk read-ahead a killed performance diagnosis left at a
// trial setting (see readahead_record.h), with a syslog line per disk that
// names `who`; waits up to `waitMs` for a lock a dying task still holds.
void SetBackLeftReadahead(const char* who, int waitMs);

// True while the task a sources sidecar's object names still works (any
// user's task counts).
bool IsSidecarTaskRunning(const Json::Value& about);

// True while a build may still write in `workDir`: its process lives, or the
// task named by its archive's sidecar still works.
bool IsLiveWorkDir(const std::string& workDir, const std::map<std::string, Json::Value>& sidecars);

// True when an archive's collect task ended before the archive was complete
// (killed after zip, say): its sidecar names a task that no longer works
// and never answered finished, and no digest was written beside it.
bool IsIncompleteArchive(const std::string& archive,
                         const std::map<std::string, Json::Value>& sidecars);

}  // namespace supportbundles

#endif  // SUPPORT_BUNDLES_TASKS_H_
