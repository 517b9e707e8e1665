// The task store: one directory per task under <state>/tasks/<id>/ holding
// "record.json" (replaced atomically and durably through the OS layer's
// writer) and "lock" (flock taken around every read-modify-write, so the
// task, the framework's readers and Stop never lose each other's changes).
//
// The record's JSON: {"id", "group", "user", "state", "task_pid": N,
// "task_start": N, "session": N, "started": seconds, "started_us":
// microseconds, "remove_attr": bool, "answer": null or the task's last
// answer, "progress": null or the latest, "params"?: the request's
// parameters, "files": [PATH...]}. Only this unit knows the form; everyone
// else gets VELD::TaskRecord.
#ifndef VELD_WEBAPI_POLLING_RECORD_H_
#define VELD_WEBAPI_POLLING_RECORD_H_

#include <time.h>

#include <functional>
#include <string>
#include <vector>

#include "veld/os/status.h"
#include "veld/webapi.h"

namespace veldwebapi {

// The stored record with what only the framework needs beside it: the
// task process's start time (in /proc's clock ticks, so that a reused pid
// is not taken for the task) and its session.
struct StoredTask {
  VELD::TaskRecord record;
  unsigned long long pidStart = 0;
  pid_t session = 0;
};

std::string TaskDir(const std::string& id);
// Creates the task's directory and first record; on failure nothing is
// left behind.
veldos::Status CreateTaskRecord(const StoredTask& task);
// Reads the record as stored: ENOENT when absent, EINVAL when it is not a
// record.
veldos::Status ReadTaskRecord(const std::string& id, StoredTask* task);
// Under the task's lock: reads the record, lets `change` edit it and writes
// it back when `change` returns true. A failure when the record is gone or
// the write failed.
veldos::Status UpdateTaskRecord(const std::string& id,
                                const std::function<bool(StoredTask&)>& change);
// Logs a failed record write of task `id` (what failed, where and why).
void LogIfFailed(const std::string& id, const veldos::Status& status);
// Removes the task's directory and everything in it.
void RemoveTaskRecord(const std::string& id);
// The ids in the task store, and the time the record was last written
// (-1 when it cannot be read).
std::vector<std::string> ListTaskIds();
time_t TaskRecordTime(const std::string& id);

}  // namespace veldwebapi

#endif  // VELD_WEBAPI_POLLING_RECORD_H_
