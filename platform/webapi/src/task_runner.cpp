// The task runner: the one place where background work is forked, and the
// life of a task's record around it.
//
//   caller                          task process
//   ForkTask(handover)
//     record "started" (files, params)
//     veldos::Fork(detached, new session, own group, signals reset,
//                  descriptors closed but keepFds, stdio on /dev/null) -->  returns 0
//     record pid and start time                                           works; answers,
//     returns the pid                                                     progress -> record
//                                                                         EndTask: "ended", _exit
//   ReadTask: a task whose process is gone before it ended reads "failed".
#include <errno.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <exception>
#include <set>

#include "internal.h"
#include "polling_record.h"
#include "task_session.h"
#include "veld/os/file_io.h"
#include "veld/os/process.h"
#include "veld/webapi.h"

namespace veldwebapi {

const VELD::APIRequest*& CurrentRequest() {
  static thread_local const VELD::APIRequest* request = nullptr;
  return request;
}

namespace {

const size_t kMaxPrefixLength = 64;

const unsigned kTaskFlags = veldos::kForkDetach | veldos::kForkNewSession | veldos::kForkNewGroup |
                            veldos::kForkResetSignals | veldos::kForkCloseFds |
                            veldos::kForkNullStdio;

std::string& RunningTaskId() {
  static std::string id;
  return id;
}

// The pid and what identifies that process beyond its number.
void RecordProcess(const std::string& id, pid_t pid) {
  ProcStat stat;
  bool known = ReadProcStat(pid, &stat);
  auto record = [&](StoredTask& task) {
    task.record.pid = pid;
    if (known) {
      task.pidStart = stat.startTicks;
      task.session = stat.session;
    }
    return true;
  };
  LogIfFailed(id, UpdateTaskRecord(id, record));
}

bool ProcessGone(const StoredTask& task) {
  if (task.record.pid <= 0) return false;  // not recorded yet: just starting
  ProcStat stat;
  if (!ReadProcStat(task.record.pid, &stat)) return true;
  if (stat.state == 'Z' || stat.state == 'X') return true;
  return task.pidStart != 0 && stat.startTicks != task.pidStart;
}

}  // namespace
}  // namespace veldwebapi

namespace VELD {

const char* TaskStateName(TaskState state) {
  switch (state) {
    case TaskState::kStarted:
      return "started";
    case TaskState::kRunning:
      return "running";
    case TaskState::kEnded:
      return "ended";
    case TaskState::kFailed:
      return "failed";
    case TaskState::kStopped:
      return "stopped";
  }
  return "failed";
}

pid_t ForkTask(const TaskHandover& handover, std::string* idOut) {
  using veldwebapi::StoredTask;
  std::string random = veldwebapi::RandomHex(16);
  if (random.empty()) return -1;
  std::string prefix = veldwebapi::IsSafeName(handover.prefix, veldwebapi::kMaxPrefixLength)
                           ? handover.prefix
                           : "task";
  StoredTask task;
  TaskRecord& record = task.record;
  record.id = prefix + "_" + random;
  record.group = handover.group;
  const APIRequest* request = veldwebapi::CurrentRequest();
  record.user =
      handover.user.empty() && request != nullptr ? request->Context().user : handover.user;
  record.removeAttr = handover.removeAttr;
  record.params = handover.params;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  record.started = now.tv_sec;
  record.startedUs = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
  record.files = handover.files;
  std::set<std::string> uploadDirs;
  if (handover.takesRequestUploads && request != nullptr) {
    for (const std::string& path : request->ClaimedUploads()) {
      uploadDirs.insert(veldos::DirectoryOf(path));
    }
  }
  record.files.insert(record.files.end(), uploadDirs.begin(), uploadDirs.end());
  veldos::Status stored = veldwebapi::CreateTaskRecord(task);
  if (!stored.Ok()) {
    syslog(LOG_ERR, "webapi: cannot store the record of task %s: %s", record.id.c_str(),
           stored.ToString().c_str());
    errno = stored.Errno();
    return -1;
  }
  veldos::Result<pid_t> forked = veldos::Fork(veldwebapi::kTaskFlags, handover.keepFds);
  if (!forked.Ok()) {
    int saved = forked.status().Errno();
    if (idOut != nullptr) *idOut = record.id;
    syslog(LOG_ERR, "webapi: cannot start task %s: %s", record.id.c_str(),
           forked.status().ToString().c_str());
    veldwebapi::RemoveTaskRecord(record.id);
    errno = saved;
    return -1;
  }
  const pid_t pid = forked.value();
  if (pid == 0) {
    veldwebapi::RunningTaskId() = record.id;
    // Also from here: a caller killed before it wrote the pid must not
    // leave a record that can never be found dead.
    veldwebapi::RecordProcess(record.id, getpid());
    return 0;
  }
  if (!uploadDirs.empty()) request->MarkUploadsTakenOver();
  veldwebapi::RecordProcess(record.id, pid);
  if (idOut != nullptr) *idOut = record.id;
  return pid;
}

pid_t RunTask(const TaskHandover& handover, const std::function<void()>& work) {
  pid_t pid = ForkTask(handover);
  if (pid != 0) return pid;
  try {
    work();
  } catch (const std::exception& e) {
    syslog(LOG_ERR, "webapi: task %s let an exception escape: %s", CurrentTaskId().c_str(),
           e.what());
  } catch (...) {
    syslog(LOG_ERR, "webapi: task %s let an exception escape", CurrentTaskId().c_str());
  }
  EndTask();
}

bool InTask() { return !veldwebapi::RunningTaskId().empty(); }
const std::string& CurrentTaskId() { return veldwebapi::RunningTaskId(); }

void EndTask() {
  if (InTask()) {
    std::vector<std::string> files;
    const std::string& id = CurrentTaskId();
    auto record = [&files](veldwebapi::StoredTask& task) {
      files = task.record.files;
      if (IsFinal(task.record.state)) return false;
      task.record.state = TaskState::kEnded;
      return true;
    };
    veldwebapi::LogIfFailed(id, veldwebapi::UpdateTaskRecord(id, record));
    // A directory it took over and left empty (a sent upload's) goes now;
    // one that still holds something stays for the expiry.
    for (const std::string& file : files) rmdir(file.c_str());
  }
  _exit(0);
}

bool TaskTakesOver(const std::string& path) {
  if (!InTask()) return false;
  auto record = [&path](veldwebapi::StoredTask& task) {
    task.record.files.push_back(path);
    return true;
  };
  return veldwebapi::UpdateTaskRecord(CurrentTaskId(), record).Ok();
}

std::vector<std::string> FilesTakenOverByTasks() {
  std::vector<std::string> files;
  for (const std::string& id : veldwebapi::ListTaskIds()) {
    veldwebapi::StoredTask task;
    if (!veldwebapi::ReadTaskRecord(id, &task).Ok()) continue;
    files.insert(files.end(), task.record.files.begin(), task.record.files.end());
  }
  return files;
}

bool ReadTask(const std::string& id, TaskRecord* record) {
  veldwebapi::StoredTask task;
  veldos::Status read = veldwebapi::ReadTaskRecord(id, &task);
  if (!read.Ok()) {
    errno = read.Errno();  // ENOENT: no such task
    return false;
  }
  if (!IsFinal(task.record.state) && veldwebapi::ProcessGone(task)) {
    // Under the lock again: the task may have ended meanwhile.
    veldwebapi::UpdateTaskRecord(id, [](veldwebapi::StoredTask& current) {
      if (IsFinal(current.record.state) || !veldwebapi::ProcessGone(current)) return false;
      current.record.state = TaskState::kFailed;
      return true;
    }).IgnoreError();  // read again below either way
    read = veldwebapi::ReadTaskRecord(id, &task);
    if (!read.Ok()) {
      errno = read.Errno();
      return false;
    }
  }
  *record = task.record;
  return true;
}

}  // namespace VELD
