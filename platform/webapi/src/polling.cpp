// APIPolling: background tasks of the task runner (ForkTask), each in a
// process of its own, whose answers and progress go to the task's record.
#include <errno.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>

#include "internal.h"
#include "polling_record.h"
#include "registry.h"
#include "task_session.h"
#include "veld/os/file_io.h"
#include "veld/webapi.h"

namespace VELD {
namespace {

const size_t kMaxTaskIdLength = 128;
using veldwebapi::StoredTask;

// The response a task function answers on: every answer replaces the
// task's stored answer, until the task was stopped or failed.
class TaskResponse : public APIResponse {
 public:
  explicit TaskResponse(const std::string& id) : id_(id) {}

  void SetProgress(const Json::Value& progress) override {
    // A repeat of the last stored progress costs no lock or write. lastProgress_ starts as null,
    // so a first null is skipped too.
    if (progress == lastProgress_) return;
    auto record = [&progress](StoredTask& task) {
      if (IsFinal(task.record.state)) return false;
      task.record.progress = progress;
      return true;
    };
    // Remembered only after success: if the write failed, the same progress is tried again on the
    // next call.
    if (veldwebapi::UpdateTaskRecord(id_, record).Ok()) lastProgress_ = progress;
  }

 protected:
  bool AllowsReanswer() const override { return true; }
  void OnAnswer() override {
    Json::Value answer = ToJson();
    auto record = [&answer](StoredTask& task) {
      if (IsFinal(task.record.state)) return false;
      // The first answer moves the task from kStarted to kRunning. Even a complete answer does not
      // end it; RunPollingTask does that once the function returns.
      task.record.state = TaskState::kRunning;
      task.record.answer = answer;
      return true;
    };
    veldwebapi::LogIfFailed(id_, veldwebapi::UpdateTaskRecord(id_, record));
  }

 private:
  std::string id_;
  Json::Value lastProgress_;
};

// The task process's part: the function, then the record's last word.
[[noreturn]] void RunPollingTask(const APIRequest& request, PollingTaskFunc fn, void* data) {
  const std::string& id = CurrentTaskId();
  // A copy for the task function, built from parameters and context alone: this constructor leaves
  // the original texts empty, so GetParamText formats the parsed values.
  APIRequest taskRequest(request.Params(), request.Context());
  TaskResponse response(id);
  try {
    fn(&taskRequest, &response, data);
  } catch (const std::exception& e) {
    syslog(LOG_ERR, "webapi: polling task %s let an exception escape: %s", id.c_str(), e.what());
  } catch (...) {
    syslog(LOG_ERR, "webapi: polling task %s let an exception escape", id.c_str());
  }
  // Returned without a single answer: that reads as a failure.
  auto record = [](StoredTask& task) {
    if (IsFinal(task.record.state)) return false;
    // The stored answer decides, not the way the function ended: one that answered and then threw
    // is kEnded, one that returned silently is kFailed.
    task.record.state = task.record.answer.isObject() ? TaskState::kEnded : TaskState::kFailed;
    return true;
  };
  veldwebapi::LogIfFailed(id, veldwebapi::UpdateTaskRecord(id, record));
  EndTask();
}

}  // namespace

Json::Value APIPolling::StatusRecord(const TaskRecord& stored) {
  Json::Value status;
  if (stored.state == TaskState::kFailed) {
    status = veldwebapi::ErrorReply(WEBAPI_ERR_UNKNOWN);
  } else if (stored.answer.isObject()) {
    status = stored.answer;
  } else {
    status = Json::Value(Json::objectValue);
    status["success"] = true;
    status["data"]["finished"] = false;
  }
  // These fields go on top of the task's own answer and replace members of the same name there.
  status["state"] = TaskStateName(stored.state);
  status["user"] = stored.user;
  status["started"] = static_cast<Json::Int64>(stored.started);
  if (!stored.progress.isNull()) status["progress"] = stored.progress;
  return status;
}

APIPolling::APIPolling() {}
APIPolling::APIPolling(const APIRequest* request) : request_(request) {}

void APIPolling::SetRequest(const APIRequest* request) { request_ = request; }
void APIPolling::SetGroupAttr(const std::string& group) { group_ = group; }
void APIPolling::SetRemoveAttr(bool remove) { removeAttr_ = remove; }
void APIPolling::SetRemoveParam(bool remove) { removeParam_ = remove; }
void APIPolling::SetPrefixAttr(const std::string& prefix) { prefix_ = prefix; }

bool APIPolling::IsValidTaskId(const std::string& id) {
  return veldwebapi::IsSafeName(id, kMaxTaskIdLength);
}

int APIPolling::Start(APIResponse* response, PollingTaskFunc fn, void* data) {
  error_ = POLLING_ERR_NONE;
  if (response == nullptr) {
    error_ = POLLING_ERR_START;
    return -1;
  }
  if (fn == nullptr) {
    error_ = POLLING_ERR_START;
    response->SetError(WEBAPI_ERR_UNKNOWN);
    return -1;
  }
  APIRequest emptyRequest;
  const APIRequest& request = request_ != nullptr ? *request_ : emptyRequest;
  TaskHandover handover;
  handover.prefix = prefix_;
  handover.group = group_;
  handover.user = request.Context().user;
  handover.removeAttr = removeAttr_;
  // removeParam_ keeps the parameters out of the handover only; the task function still gets them
  // through request.
  if (!removeParam_) handover.params = request.Params();
  std::string id;
  pid_t task = ForkTask(handover, &id);
  // ForkTask returns 0 in the task process, and RunPollingTask does not return, so what follows
  // runs in the caller's process alone.
  if (task == 0) RunPollingTask(request, fn, data);
  if (task < 0) {
    // The id is known only when the record was stored and the fork failed.
    error_ = id.empty() ? POLLING_ERR_STORAGE : POLLING_ERR_START;
    response->SetError(WEBAPI_ERR_UNKNOWN);
    return -1;
  }
  Json::Value answer(Json::objectValue);
  answer["task_id"] = id;
  response->SetSuccess(answer);
  return 0;
}

// Checks the form of the id before it is used to find a record, then reads the record, then
// compares groups. Without a request there is no group check; with one, a task stored without a
// group is refused as POLLING_ERR_FORBIDDEN.
bool APIPolling::ReadChecked(const std::string& taskId, TaskRecord* stored) {
  error_ = POLLING_ERR_NONE;
  if (!IsValidTaskId(taskId)) {
    error_ = POLLING_ERR_BAD_ID;
    return false;
  }
  if (!ReadTask(taskId, stored)) {
    // errno is still the one ReadTask left, so no other call may come between the two.
    error_ = errno == ENOENT ? POLLING_ERR_NOT_FOUND : POLLING_ERR_STORAGE;
    return false;
  }
  if (request_ != nullptr) {
    const std::vector<std::string>& groups = request_->Context().groups;
    if (stored->group.empty() ||
        std::find(groups.begin(), groups.end(), stored->group) == groups.end()) {
      error_ = POLLING_ERR_FORBIDDEN;
      return false;
    }
  }
  return true;
}

bool APIPolling::Read(const std::string& taskId, TaskRecord* record) {
  if (!ReadChecked(taskId, record)) return false;
  if (record->removeAttr &&
      (record->state == TaskState::kEnded || record->state == TaskState::kFailed)) {
    // The caller's copy is already in record, so it survives the removal of the stored one.
    // Stopped tasks are not removed here.
    veldwebapi::RemoveTaskRecord(taskId);
  }
  return true;
}

bool APIPolling::Status(const std::string& taskId, Json::Value& record) {
  TaskRecord stored;
  if (!Read(taskId, &stored)) return false;
  record = StatusRecord(stored);
  return true;
}

int APIPolling::Stop(const std::string& taskId, bool remove) {
  TaskRecord checked;
  if (!ReadChecked(taskId, &checked)) return -1;
  // Killed under the record's lock, so the task cannot mark itself ended in
  // between.
  veldwebapi::UpdateTaskRecord(taskId, [](StoredTask& task) {
    pid_t pid = task.record.pid;
    // A pid of 0 or 1 must not reach kill: -0 would signal the caller's own process group and -1
    // every process it may signal. For 4711, -4711 means the process group of that number.
    if (!IsFinal(task.record.state) && pid > 1) {
      kill(-pid, SIGKILL);
      veldwebapi::KillSession(task.session, 0);
    }
    if (task.record.state == TaskState::kStopped) return false;
    task.record.state = TaskState::kStopped;
    return true;
  }).IgnoreError();  // a record already gone has nothing left to stop
  if (remove) veldwebapi::RemoveTaskRecord(taskId);
  return 0;
}

const std::string& APIPolling::CurrentTaskId() { return VELD::CurrentTaskId(); }

std::vector<std::string> APIPolling::List(const std::string& prefix) {
  std::vector<std::pair<long long, std::string>> found;
  for (const std::string& id : veldwebapi::ListTaskIds()) {
    // The underscore is part of the match: prefix "copy" takes "copy_1" and leaves "copyall_1".
    if (id.compare(0, prefix.size() + 1, prefix + "_") != 0) continue;
    TaskRecord stored;
    if (!ReadChecked(id, &stored)) continue;
    found.emplace_back(stored.startedUs, id);
  }
  // ReadChecked sets error_ for records that List merely skips, such as those of other groups.
  error_ = POLLING_ERR_NONE;
  // Pairs sort by start time in microseconds, oldest first, and by id when the times are equal.
  std::sort(found.begin(), found.end());
  std::vector<std::string> ids;
  for (const auto& task : found) ids.push_back(task.second);
  return ids;
}

int APIPolling::RemoveEndedBefore(time_t cutoff) {
  int removed = 0;
  for (const std::string& id : veldwebapi::ListTaskIds()) {
    TaskRecord stored;
    if (!IsValidTaskId(id) || !ReadTask(id, &stored)) continue;
    // A final record is not written again, so its time is when it ended.
    time_t written = veldwebapi::TaskRecordTime(id);
    // A write time of -1 means it could not be read, so the task is left alone. The cutoff is
    // exclusive: a record written exactly at cutoff stays.
    if (!IsFinal(stored.state) || written < 0 || written >= cutoff) continue;
    // What the task took over and left (a failed send's files) goes with it.
    for (const std::string& file : stored.files) veldos::RemoveTree(file).IgnoreError();
    // Goes last because it holds the list of files; if the process dies earlier, a later call can
    // still find them.
    veldwebapi::RemoveTaskRecord(id);
    ++removed;
  }
  return removed;
}

}  // namespace VELD
