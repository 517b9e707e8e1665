// The task store on disk: a directory holding "<id>.task" files, the
// counter "next_id" (highest id handed out) and the lock file ".lock".
#ifndef VELD_SCHED_STORE_H_
#define VELD_SCHED_STORE_H_

#include <errno.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "veld/os/fd.h"
#include "veld/os/status.h"
#include "veld/scheduler.h"

// Records a scheduler failure in libveldsys's error state; evaluates to -1.
// SCHED_FAIL_ON names the path that failed and keeps the current errno.
#define SCHED_FAIL(code) ::veldsched::Fail((code), std::string(), 0, __FILE_NAME__, __LINE__)
#define SCHED_FAIL_ON(code, subject) \
  ::veldsched::Fail((code), (subject), errno, __FILE_NAME__, __LINE__)
// The same from the Status of a failed OS-library call: its subject and errno.
#define SCHED_FAIL_STATUS(code, status) \
  ::veldsched::Fail((code), (status).Subject(), (status).Errno(), __FILE_NAME__, __LINE__)

namespace veldsched {

int Fail(int code, const std::string& subject, int err, const char* file, int line);

std::string StoreDir();
void SetStoreDir(const char* dir);
std::string TaskPath(int id);

// Exclusive lock of the whole store, held for its lifetime. Creates the
// store directory when `create` is set.
class StoreLock {
 public:
  explicit StoreLock(bool create);
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  bool Held() const { return fd_.Valid(); }

 private:
  veldos::UniqueFd fd_;  // closing it releases the lock
};

// Writes `content` to `path` through a temporary file in the same
// directory: synced, renamed over `path`, directory synced. 0 or -1.
int WriteFileAtomic(const std::string& path, const std::string& content);

// Under the lock: the next id, never handed out before; recorded in
// "next_id" before it is returned. 0 with *id set, or -1.
int AllocateId(int* id);

// Ids of the task files in the store, ascending. An absent store has no
// tasks; an unreadable one is a failure (-1).
int ListTaskIds(std::vector<int>* ids);

enum class ReadResult { kOk, kMissing, kUnreadable, kCorrupt };

// Reads and parses the task file of `id` into *task (next untouched; *task
// unchanged unless kOk). *why names the problem; *fileOwner, when given,
// receives the owner of the file.
ReadResult ReadTaskFile(int id, VELD_SCHED_TASK* task, std::string* why,
                        uid_t* fileOwner = nullptr);

}  // namespace veldsched

#endif  // VELD_SCHED_STORE_H_
