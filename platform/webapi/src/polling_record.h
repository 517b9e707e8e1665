// Task records of the polling service: one directory per task under
// <state>/tasks/<id>/ holding "record.json" (replaced atomically) and
// "lock" (flock taken around every read-modify-write, so the task, its
// supervisor and Stop never lose each other's changes).
//
// A record: {"id", "group", "user", "remove_attr": bool, "state",
// "task_pid": N, "session": N, "supervisor_pid": N, "started": seconds,
// "started_us": microseconds, "answer": null or the task's last answer,
// "params"?}.
// States: "started" (no answer yet), "running" (answered at least once),
// "ended" (task function returned), "failed" (process died or returned
// without answering), "stopped" (Stop).
#ifndef VELD_WEBAPI_POLLING_RECORD_H_
#define VELD_WEBAPI_POLLING_RECORD_H_

#include <json/json.h>
#include <time.h>

#include <functional>
#include <string>
#include <vector>

namespace veldwebapi {

std::string TaskDir(const std::string& id);
// Creates the task's directory and first record. False on failure.
bool CreateTaskRecord(const std::string& id, const Json::Value& record);
// Reads the record. False when absent (errno ENOENT) or unreadable.
bool ReadTaskRecord(const std::string& id, Json::Value* record);
// Under the task's lock: reads the record, lets `change` edit it and writes
// it back when `change` returns true. False when the record is gone.
bool UpdateTaskRecord(const std::string& id, const std::function<bool(Json::Value&)>& change);
// Removes the task's directory and everything in it.
void RemoveTaskRecord(const std::string& id);

// The task's progress lives beside its record in "progress.json", written
// only by the task itself and replaced by rename without a sync: it is
// cheap to publish often, and a progress lost in a crash matters to nobody.
bool WriteTaskProgress(const std::string& id, const std::string& progressJson);
// False when none was published (or it cannot be read).
bool ReadTaskProgress(const std::string& id, Json::Value* progress);
// The ids in the task store, and the time the record was last written
// (-1 when it cannot be read).
std::vector<std::string> ListTaskIds();
time_t TaskRecordTime(const std::string& id);

}  // namespace veldwebapi

#endif  // VELD_WEBAPI_POLLING_RECORD_H_
