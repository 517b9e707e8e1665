#include "polling_record.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <veld/os/fd.h>
#include <veld/os/file_io.h>

#include "internal.h"

namespace veldwebapi {
namespace {
const char kRecordName[] = "/record.json";
const char kLockName[] = "/lock";
const char kProgressName[] = "/progress.json";
}  // namespace

std::string TaskDir(const std::string& id) { return TasksDir() + "/" + id; }

bool CreateTaskRecord(const std::string& id, const Json::Value& record) {
  if (!MakeDirs(TasksDir(), 0700)) return false;
  std::string dir = TaskDir(id);
  if (mkdir(dir.c_str(), 0700) != 0) return false;
  UniqueFd lock(open((dir + kLockName).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (lock.Get() < 0 || !WriteFileAtomic(dir + kRecordName, JsonToText(record), 0600)) {
    RemoveTaskRecord(id);
    return false;
  }
  return true;
}

bool ReadTaskRecord(const std::string& id, Json::Value* record) {
  std::string text;
  if (!ReadWholeFile(TaskDir(id) + kRecordName, &text)) return false;
  Json::Value parsed;
  if (!ParseJsonText(text, &parsed) || !parsed.isObject()) {
    errno = EINVAL;
    return false;
  }
  *record = parsed;
  return true;
}

bool UpdateTaskRecord(const std::string& id, const std::function<bool(Json::Value&)>& change) {
  std::string dir = TaskDir(id);
  UniqueFd lock(open((dir + kLockName).c_str(), O_RDWR | O_CLOEXEC));
  if (lock.Get() < 0) return false;
  while (flock(lock.Get(), LOCK_EX) != 0) {
    if (errno != EINTR) return false;
  }
  Json::Value record;
  if (!ReadTaskRecord(id, &record)) return false;
  if (!change(record)) return true;
  return WriteFileAtomic(dir + kRecordName, JsonToText(record), 0600);
}

void RemoveTaskRecord(const std::string& id) {
  std::string dir = TaskDir(id);
  for (const std::string& name : veldos::EntryNames(dir)) unlink((dir + "/" + name).c_str());
  rmdir(dir.c_str());
}

bool WriteTaskProgress(const std::string& id, const std::string& progressJson) {
  veldos::AtomicWrite how;
  how.flags = 0;  // no sync: see the header
  how.mode = 0600;
  return veldos::WriteFileAtomic(TaskDir(id) + kProgressName, progressJson, how) == 0;
}

bool ReadTaskProgress(const std::string& id, Json::Value* progress) {
  std::string text;
  return ReadWholeFile(TaskDir(id) + kProgressName, &text) && ParseJsonText(text, progress);
}

std::vector<std::string> ListTaskIds() { return veldos::EntryNames(TasksDir()); }

time_t TaskRecordTime(const std::string& id) {
  struct stat st;
  if (stat((TaskDir(id) + kRecordName).c_str(), &st) != 0) return -1;
  return st.st_mtime;
}

}  // namespace veldwebapi
