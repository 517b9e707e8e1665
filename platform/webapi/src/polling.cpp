// APIPolling: background tasks, each in a process of its own.
//
// Start forks the supervisor detached (the OS library's double fork: a
// session of its own, nobody's zombie, none of the host's descriptors); the
// supervisor forks the task process (its own process group, which Stop
// kills), reports the task's pid back to Start and waits for it. When the
// task process dies before it marked its record ended, the supervisor marks
// the record failed.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "internal.h"
#include "polling_record.h"
#include "registry.h"
#include "task_session.h"
#include "veld/os/process.h"
#include "veld/webapi.h"

namespace VELD {
namespace {

const char kStateStarted[] = "started";
const char kStateRunning[] = "running";
const char kStateEnded[] = "ended";
const char kStateFailed[] = "failed";
const char kStateStopped[] = "stopped";
const size_t kMaxTaskIdLength = 128;
const size_t kMaxPrefixLength = 64;

// Set once in the task process, before the task function runs.
std::string& RunningTaskId() {
  static std::string id;
  return id;
}

bool IsFinal(const std::string& state) {
  return state == kStateEnded || state == kStateFailed || state == kStateStopped;
}

// The response a task function answers on: every answer replaces the
// task's stored answer, until the task was stopped or failed.
class TaskResponse : public APIResponse {
 public:
  explicit TaskResponse(const std::string& id) : id_(id) {}

  void SetProgress(const Json::Value& progress) override {
    std::string text = veldwebapi::JsonToText(progress);
    std::lock_guard<std::mutex> lock(progressLock_);
    if (text == lastProgress_) return;
    if (veldwebapi::WriteTaskProgress(id_, text)) lastProgress_ = text;
  }

 protected:
  bool AllowsReanswer() const override { return true; }
  void OnAnswer() override {
    Json::Value answer = ToJson();
    veldwebapi::UpdateTaskRecord(id_, [&answer](Json::Value& record) {
      if (IsFinal(record["state"].asString())) return false;
      record["state"] = kStateRunning;
      record["answer"] = answer;
      return true;
    });
  }

 private:
  std::string id_;
  std::mutex progressLock_;
  std::string lastProgress_;
};

// What the host's listening and client sockets must not reach: a task and
// its supervisor keep only standard error of what they inherit.
const unsigned kDetachedFlags = veldos::kForkCloseFds | veldos::kForkNullStdio;

[[noreturn]] void RunTask(const std::string& id, const APIRequest& request, PollingTaskFunc fn,
                          void* data) {
  RunningTaskId() = id;
  APIRequest taskRequest(request.Params(), request.Context());
  TaskResponse response(id);
  try {
    fn(&taskRequest, &response, data);
  } catch (const std::exception& e) {
    syslog(LOG_ERR, "webapi: polling task %s let an exception escape: %s", id.c_str(), e.what());
  } catch (...) {
    syslog(LOG_ERR, "webapi: polling task %s let an exception escape", id.c_str());
  }
  veldwebapi::UpdateTaskRecord(id, [](Json::Value& record) {
    if (IsFinal(record["state"].asString())) return false;
    record["state"] = record["answer"].isObject() ? kStateEnded : kStateFailed;
    return true;
  });
  _exit(0);
}

[[noreturn]] void Supervise(const std::string& id, const APIRequest& request, PollingTaskFunc fn,
                            void* data, int reportFd) {
  pid_t task = veldos::Fork(kDetachedFlags | veldos::kForkNewGroup);
  if (task == 0) RunTask(id, request, fn, data);
  if (task > 0) {
    setpgid(task, task);  // also done by the task; whoever runs first wins
    veldwebapi::UpdateTaskRecord(id, [task](Json::Value& record) {
      record["task_pid"] = static_cast<Json::Int64>(task);
      record["session"] = static_cast<Json::Int64>(getsid(0));
      record["supervisor_pid"] = static_cast<Json::Int64>(getpid());
      return true;
    });
  }
  pid_t report = task;
  veldos::WriteAll(reportFd, &report, sizeof(report));
  close(reportFd);
  if (task < 0) _exit(1);
  int status = 0;
  while (waitpid(task, &status, 0) < 0 && errno == EINTR) {
  }
  veldwebapi::UpdateTaskRecord(id, [](Json::Value& record) {
    if (IsFinal(record["state"].asString())) return false;
    record["state"] = kStateFailed;
    return true;
  });
  _exit(0);
}

// The status record of a stored task record.
Json::Value StatusOf(const Json::Value& stored) {
  std::string state = stored["state"].asString();
  Json::Value status;
  if (state == kStateFailed) {
    status = veldwebapi::ErrorReply(WEBAPI_ERR_UNKNOWN);
  } else if (stored["answer"].isObject()) {
    status = stored["answer"];
  } else {
    status = Json::Value(Json::objectValue);
    status["success"] = true;
    status["data"]["finished"] = false;
  }
  status["state"] = state;
  status["user"] = stored["user"];
  status["started"] = stored["started"];
  return status;
}

}  // namespace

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
  APIRequest emptyRequest;
  const APIRequest& request = request_ != nullptr ? *request_ : emptyRequest;
  std::string prefix = veldwebapi::IsSafeName(prefix_, kMaxPrefixLength) ? prefix_ : "task";
  std::string random = veldwebapi::RandomHex(16);
  std::string id = prefix + "_" + random;

  Json::Value record(Json::objectValue);
  record["id"] = id;
  record["group"] = group_;
  record["user"] = request.Context().user;
  record["remove_attr"] = removeAttr_;
  record["state"] = kStateStarted;
  record["task_pid"] = 0;
  record["answer"] = Json::Value();
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  record["started"] = static_cast<Json::Int64>(now.tv_sec);
  // Orders tasks started within one second (List).
  record["started_us"] = static_cast<Json::Int64>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
  if (!removeParam_) record["params"] = request.Params();
  if (fn == nullptr || random.empty()) {
    error_ = POLLING_ERR_START;
  } else if (!veldwebapi::CreateTaskRecord(id, record)) {
    syslog(LOG_ERR, "webapi: cannot store polling task record in %s: %m",
           veldwebapi::TasksDir().c_str());
    error_ = POLLING_ERR_STORAGE;
  }
  if (error_ != POLLING_ERR_NONE) {
    response->SetError(WEBAPI_ERR_UNKNOWN);
    return -1;
  }

  int fds[2];
  pid_t task = -1;
  if (pipe2(fds, O_CLOEXEC) == 0) {
    veldwebapi::UniqueFd readEnd(fds[0]);
    veldwebapi::UniqueFd writeEnd(fds[1]);
    // The supervisor is detached: a session of its own, nobody's zombie.
    pid_t supervisor = veldos::Fork(
        veldos::kForkDetach | veldos::kForkNewSession | veldos::kForkResetSignals | kDetachedFlags,
        {writeEnd.Get()});
    if (supervisor == 0) Supervise(id, request, fn, data, writeEnd.Get());
    writeEnd.Reset();
    if (supervisor > 0) {
      pid_t reported = -1;
      ssize_t n;
      while ((n = read(readEnd.Get(), &reported, sizeof(reported))) < 0 && errno == EINTR) {
      }
      if (n == static_cast<ssize_t>(sizeof(reported))) task = reported;
    }
  }
  if (task <= 0) {
    syslog(LOG_ERR, "webapi: cannot start polling task %s: %m", id.c_str());
    veldwebapi::RemoveTaskRecord(id);
    error_ = POLLING_ERR_START;
    response->SetError(WEBAPI_ERR_UNKNOWN);
    return -1;
  }
  Json::Value answer(Json::objectValue);
  answer["task_id"] = id;
  response->SetSuccess(answer);
  return 0;
}

bool APIPolling::ReadChecked(const std::string& taskId, Json::Value* stored) {
  error_ = POLLING_ERR_NONE;
  if (!IsValidTaskId(taskId)) {
    error_ = POLLING_ERR_BAD_ID;
    return false;
  }
  if (!veldwebapi::ReadTaskRecord(taskId, stored)) {
    error_ = errno == ENOENT ? POLLING_ERR_NOT_FOUND : POLLING_ERR_STORAGE;
    return false;
  }
  if (request_ != nullptr) {
    const std::vector<std::string>& groups = request_->Context().groups;
    if (std::find(groups.begin(), groups.end(), (*stored)["group"].asString()) == groups.end()) {
      error_ = POLLING_ERR_FORBIDDEN;
      return false;
    }
  }
  return true;
}

bool APIPolling::Status(const std::string& taskId, Json::Value& record) {
  Json::Value stored;
  if (!ReadChecked(taskId, &stored)) return false;
  record = StatusOf(stored);
  Json::Value progress;
  if (veldwebapi::ReadTaskProgress(taskId, &progress)) record["progress"] = progress;
  std::string state = stored["state"].asString();
  if (stored["remove_attr"].asBool() && (state == kStateEnded || state == kStateFailed)) {
    veldwebapi::RemoveTaskRecord(taskId);
  }
  return true;
}

int APIPolling::Stop(const std::string& taskId, bool remove) {
  Json::Value stored;
  if (!ReadChecked(taskId, &stored)) return -1;
  // Killed under the record's lock, so the task cannot mark itself ended in
  // between; its supervisor then finds the record stopped and leaves it.
  veldwebapi::UpdateTaskRecord(taskId, [](Json::Value& record) {
    std::string state = record["state"].asString();
    pid_t pid = static_cast<pid_t>(record["task_pid"].asLargestInt());
    if (!IsFinal(state) && pid > 1) {
      kill(-pid, SIGKILL);
      veldwebapi::KillSession(static_cast<pid_t>(record["session"].asLargestInt()),
                              static_cast<pid_t>(record["supervisor_pid"].asLargestInt()));
    }
    if (state == kStateStopped) return false;
    record["state"] = kStateStopped;
    return true;
  });
  if (remove) veldwebapi::RemoveTaskRecord(taskId);
  return 0;
}

const std::string& APIPolling::CurrentTaskId() { return RunningTaskId(); }

std::vector<std::string> APIPolling::List(const std::string& prefix) {
  std::vector<std::pair<Json::Int64, std::string>> found;
  for (const std::string& id : veldwebapi::ListTaskIds()) {
    if (id.compare(0, prefix.size() + 1, prefix + "_") != 0) continue;
    Json::Value stored;
    if (!ReadChecked(id, &stored)) continue;
    found.emplace_back(stored["started_us"].asLargestInt(), id);
  }
  error_ = POLLING_ERR_NONE;
  std::sort(found.begin(), found.end());
  std::vector<std::string> ids;
  for (const auto& task : found) ids.push_back(task.second);
  return ids;
}

int APIPolling::RemoveEndedBefore(time_t cutoff) {
  int removed = 0;
  for (const std::string& id : veldwebapi::ListTaskIds()) {
    Json::Value stored;
    if (!IsValidTaskId(id) || !veldwebapi::ReadTaskRecord(id, &stored)) continue;
    // A final record is not written again, so its time is when it ended.
    time_t written = veldwebapi::TaskRecordTime(id);
    if (!IsFinal(stored["state"].asString()) || written < 0 || written >= cutoff) continue;
    veldwebapi::RemoveTaskRecord(id);
    ++removed;
  }
  return removed;
}

}  // namespace VELD
