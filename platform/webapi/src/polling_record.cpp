/*
 * Keeps each background task as a directory with a JSON record and a lock file, and converts the
 * record to and from StoredTask. CreateTaskRecord has to come first, because UpdateTaskRecord
 * opens the lock file without creating it. An update holds the lock from its read to its write, so
 * two processes changing one task take turns. ReadTaskRecord takes no lock and depends on the
 * record file being replaced whole. RemoveTaskRecord takes none either, so an update may find its
 * task gone and reports that as a failure.
 */
#include "polling_record.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <veld/os/env.h>
#include <veld/os/fd.h>
#include <veld/os/file_io.h>

#include "internal.h"

namespace veldwebapi {
namespace {
const char kRecordName[] = "/record.json";
const char kLockName[] = "/lock";
const char kCannotOpen[] = "cannot open";

// StateFromName knows the states listed here; a record in a state that is missing from the list
// would be refused by FromJson.
const VELD::TaskState kStates[] = {VELD::TaskState::kStarted, VELD::TaskState::kRunning,
                                   VELD::TaskState::kEnded, VELD::TaskState::kFailed,
                                   VELD::TaskState::kStopped};

bool StateFromName(const std::string& name, VELD::TaskState* state) {
  for (VELD::TaskState candidate : kStates) {
    if (name == VELD::TaskStateName(candidate)) {
      *state = candidate;
      return true;
    }
  }
  return false;
}

Json::Value ToJson(const StoredTask& task) {
  const VELD::TaskRecord& r = task.record;
  Json::Value out(Json::objectValue);
  out["id"] = r.id;
  out["group"] = r.group;
  out["user"] = r.user;
  out["state"] = VELD::TaskStateName(r.state);
  out["task_pid"] = static_cast<Json::Int64>(r.pid);
  out["task_start"] = static_cast<Json::UInt64>(task.pidStart);
  out["session"] = static_cast<Json::Int64>(task.session);
  out["started"] = static_cast<Json::Int64>(r.started);
  out["started_us"] = static_cast<Json::Int64>(r.startedUs);
  out["remove_attr"] = r.removeAttr;
  out["answer"] = r.answer;
  out["progress"] = r.progress;
  if (!r.params.isNull()) out["params"] = r.params;
  Json::Value files(Json::arrayValue);
  for (const std::string& file : r.files) files.append(file);
  out["files"] = files;
  return out;
}

// Fills a local record first, so task is unchanged when the input is refused. Id, state, pid and
// start time are required; the other fields fall back to empty, null, false or 0 when absent.
bool FromJson(const Json::Value& in, StoredTask* task) {
  VELD::TaskRecord r;
  if (!in.isObject() || !in["id"].isString() || !in["state"].isString() ||
      !StateFromName(in["state"].asString(), &r.state) || !in["task_pid"].isIntegral() ||
      !in["started"].isIntegral()) {
    return false;
  }
  r.id = in["id"].asString();
  r.group = in["group"].asString();
  r.user = in["user"].asString();
  r.pid = static_cast<pid_t>(in["task_pid"].asLargestInt());
  r.started = static_cast<time_t>(in["started"].asLargestInt());
  r.startedUs = in["started_us"].isIntegral() ? in["started_us"].asLargestInt() : 0;
  r.removeAttr = in["remove_attr"].isBool() && in["remove_attr"].asBool();
  r.answer = in["answer"];
  r.progress = in["progress"];
  r.params = in["params"];
  for (const Json::Value& file : in["files"]) {
    if (file.isString()) r.files.push_back(file.asString());
  }
  task->record = r;
  task->pidStart = in["task_start"].isIntegral() ? in["task_start"].asLargestUInt() : 0;
  task->session = in["session"].isIntegral() ? static_cast<pid_t>(in["session"].asLargestInt()) : 0;
  return true;
}

veldos::Status WriteRecord(const std::string& dir, const StoredTask& task) {
  return WriteFileAtomic(dir + kRecordName, JsonToText(ToJson(task)), 0600);
}

}  // namespace

std::string TaskDir(const std::string& id) { return TasksDir() + "/" + id; }

veldos::Status CreateTaskRecord(const StoredTask& task) {
  veldos::Status made = MakeDirs(TasksDir(), 0700);
  if (!made.Ok()) return made;
  std::string dir = TaskDir(task.record.id);
  // Made, not found: a task id taken already fails here.
  if (veldos::CurrentEnv().MkdirAt(AT_FDCWD, dir.c_str(), 0700) != 0) {
    return veldos::Status::Error(errno, "cannot create the directory", dir);
  }
  const std::string lockPath = dir + kLockName;
  // O_EXCL fits the directory just made: a lock file already there is an error. It is created
  // before the record, so a task with a record also has the lock that UpdateTaskRecord needs.
  UniqueFd lock(veldos::CurrentEnv().OpenAt(AT_FDCWD, lockPath.c_str(),
                                            O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  veldos::Status stored =
      lock.Valid() ? WriteRecord(dir, task) : veldos::Status::Error(errno, kCannotOpen, lockPath);
  if (!stored.Ok()) {
    RemoveTaskRecord(task.record.id);
    // The removal may change errno, so the cause of the failed store is put back for callers that
    // look at errno.
    errno = stored.Errno();
  }
  return stored;
}

veldos::Status ReadTaskRecord(const std::string& id, StoredTask* task) {
  std::string text;
  const std::string path = TaskDir(id) + kRecordName;
  veldos::Status read = ReadWholeFile(path, &text);
  if (!read.Ok()) return read;
  Json::Value parsed;
  if (!VELD::WebAPIUtil::ParseStrictJson(text, &parsed) || !FromJson(parsed, task)) {
    return veldos::Status::Error(EINVAL, "not a task record", path);
  }
  return read;
}

veldos::Status UpdateTaskRecord(const std::string& id,
                                const std::function<bool(StoredTask&)>& change) {
  std::string dir = TaskDir(id);
  const std::string lockPath = dir + kLockName;
  // No O_CREAT: for a removed task this fails instead of making a new lock.
  UniqueFd lock(veldos::CurrentEnv().OpenAt(AT_FDCWD, lockPath.c_str(), O_RDWR | O_CLOEXEC, 0));
  if (!lock.Valid()) return veldos::Status::Error(errno, kCannotOpen, lockPath);
  while (flock(lock.Get(), LOCK_EX) != 0) {
    // A signal can interrupt the wait, which is then simply begun again.
    if (errno != EINTR) return veldos::Status::Error(errno, "cannot lock", lockPath);
  }
  StoredTask task;
  // Read after the lock is held; an earlier copy could miss another process's change and overwrite
  // it.
  veldos::Status read = ReadTaskRecord(id, &task);
  // If change declines, the result is the successful read, so callers see Ok with nothing written.
  // After a failed read, change is not called.
  if (!read.Ok() || !change(task)) return read;
  return WriteRecord(dir, task);
}

void LogIfFailed(const std::string& id, const veldos::Status& status) {
  if (status.Ok()) return;
  syslog(LOG_ERR, "webapi: cannot update the record of task %s: %s", id.c_str(),
         status.ToString().c_str());
}

void RemoveTaskRecord(const std::string& id) { veldos::RemoveTree(TaskDir(id)).IgnoreError(); }

std::vector<std::string> ListTaskIds() { return veldos::EntryNames(TasksDir()); }

time_t TaskRecordTime(const std::string& id) {
  struct stat st;
  if (stat((TaskDir(id) + kRecordName).c_str(), &st) != 0) return -1;
  return st.st_mtime;
}

}  // namespace veldwebapi
