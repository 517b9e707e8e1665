/*
 * Keeps the scheduler's tasks as files in one directory and hands out their ids. Paths are built
 * from a process-wide directory setting that a mutex guards. AllocateId reads the counter, scans
 * the directory through ListTaskIds and rewrites the counter, so its caller must hold a StoreLock
 * or two runs could pick the same id. ReadTaskFile opens and checks one file, then leaves its text
 * to ParseTask. Failures go through Fail, which records them without disturbing errno.
 */
#include "store.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <veld/sys.h>

#include <algorithm>
#include <mutex>

#include "task_file.h"
#include "veld/os/env.h"
#include "veld/os/fd.h"
#include "veld/os/file_io.h"

namespace veldsched {

namespace {

const char kTaskSuffix[] = ".task";
const char kCounterFile[] = "next_id";
const char kLockFile[] = ".lock";
const mode_t kDirMode = 0755;
const mode_t kFileMode = 0644;
// A task file is a few hundred bytes; anything far larger is not one.
const size_t kMaxTaskFileSize = 64 * 1024;

// Guards gStoreDir. StoreDir returns a copy, so callers use the path without holding the mutex.
std::mutex gStoreDirMutex;
std::string gStoreDir = VELD_SCHED_STORE_DIR;

// "<digits>.task" without a leading zero: the id, else 0.
int IdOfName(const char* name) {
  // The first ".task" must also end the name: "12.task" gives 12, while "12.task.tmp", ".task" and
  // "012.task" give 0.
  const char* suffix = strstr(name, kTaskSuffix);
  if (suffix == nullptr || suffix == name || strcmp(suffix, kTaskSuffix) != 0 || name[0] == '0') {
    return 0;
  }
  long value = 0;
  for (const char* p = name; p < suffix; ++p) {
    if (*p < '0' || *p > '9') return 0;
    value = value * 10 + (*p - '0');
    if (value > INT_MAX) return 0;
  }
  return static_cast<int>(value);
}

}  // namespace

int Fail(int code, const std::string& subject, int err, const char* file, int line) {
  // ReadTaskFile still tests errno after recording a failure, so the value has to survive this
  // call.
  int savedErrno = errno;
  VLIBCErrSetOn(code, subject.empty() ? nullptr : subject.c_str(), err, file, line);
  errno = savedErrno;
  return -1;
}

std::string StoreDir() {
  std::lock_guard<std::mutex> lock(gStoreDirMutex);
  return gStoreDir;
}

void SetStoreDir(const char* dir) {
  std::lock_guard<std::mutex> lock(gStoreDirMutex);
  // Null or empty text goes back to the built-in directory.
  gStoreDir = (dir != nullptr && dir[0] != '\0') ? dir : VELD_SCHED_STORE_DIR;
}

std::string TaskPath(int id) { return StoreDir() + "/" + std::to_string(id) + kTaskSuffix; }

// A constructor has no return value, so failure shows as an empty fd_; callers must test Held()
// before touching the store.
StoreLock::StoreLock(bool create) {
  const std::string dir = StoreDir();
  if (create) {
    veldos::Status made = veldos::MakeDirs(dir, kDirMode);
    if (!made.Ok()) {
      SCHED_FAIL_STATUS(VLIBC_ERR_MKDIR, made);
      return;
    }
  }
  // The lock sits on a file of its own because flock belongs to the open file, and next_id is
  // replaced by a rename on each write.
  const std::string path = dir + "/" + kLockFile;
  veldos::UniqueFd fd(veldos::CurrentEnv().OpenAt(AT_FDCWD, path.c_str(),
                                                  O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.Valid()) {
    SCHED_FAIL_ON(VLIBC_ERR_FILE_OPEN, path);
    return;
  }
  // A signal can interrupt the wait; only other errors give up.
  while (flock(fd.Get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      SCHED_FAIL_ON(VLIBC_ERR_FILE_LOCK, path);
      return;
    }
  }
  // Moved in only once the lock is taken, so Held() means locked. On the early returns the local
  // descriptor closes itself.
  fd_ = std::move(fd);
}

int WriteFileAtomic(const std::string& path, const std::string& content) {
  veldos::AtomicWrite how;
  how.mode = kFileMode;
  veldos::Status written = veldos::WriteFileAtomic(path, content, how);
  if (!written.Ok()) return SCHED_FAIL_STATUS(VLIBC_ERR_FILE_WRITE, written);
  return 0;
}

// Takes the larger of the counter and the highest task file, plus one: with 7 in next_id and files
// 3 and 9, the result is 10. Because the counter is saved first, a crash before the task is
// written leaves a gap, not a reused id.
int AllocateId(int* id) {
  const std::string counterPath = StoreDir() + "/" + kCounterFile;
  long highest = 0;
  std::string text;
  veldos::Status read = veldos::ReadFile(counterPath.c_str(), &text, kMaxTaskFileSize, true);
  if (read.Ok()) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    char* end = nullptr;
    // strtol reports overflow only through errno and does not clear it on success.
    errno = 0;
    highest = strtol(text.c_str(), &end, 10);
    // A damaged counter could hand out old ids again: refuse instead.
    if (text.empty() || errno != 0 || *end != '\0' || highest < 0 || highest > INT_MAX) {
      return SCHED_FAIL(VLIBC_ERR_BAD_VALUE);
    }
  } else if (read.Errno() != ENOENT) {
    return SCHED_FAIL_STATUS(VLIBC_ERR_FILE_READ, read);
  }
  // Task files from before the counter existed still count as handed out.
  std::vector<int> ids;
  if (ListTaskIds(&ids) != 0) return -1;
  // The ids come sorted, so the last one is the highest.
  if (!ids.empty()) highest = std::max<long>(highest, ids.back());
  // One more would not fit an int.
  if (highest >= INT_MAX) return SCHED_FAIL(VLIBC_ERR_BAD_VALUE);
  const int next = static_cast<int>(highest + 1);
  if (WriteFileAtomic(counterPath, std::to_string(next) + "\n") != 0) return -1;
  *id = next;
  return 0;
}

int ListTaskIds(std::vector<int>* ids) {
  ids->clear();
  const std::string store = StoreDir();
  veldos::UniqueDir dir = veldos::OpenDirectory(store.c_str());
  if (!dir.Valid()) {
    if (errno == ENOENT) return 0;
    return SCHED_FAIL_ON(VLIBC_ERR_FILE_OPEN, store);
  }
  // readdir returns null both at the end and on error; only errno, cleared here, tells them apart
  // after the loop.
  errno = 0;
  while (struct dirent* entry = readdir(dir.Get())) {
    int id = IdOfName(entry->d_name);
    if (id > 0) ids->push_back(id);
  }
  if (errno != 0) return SCHED_FAIL_ON(VLIBC_ERR_FILE_READ, store);
  std::sort(ids->begin(), ids->end());
  return 0;
}

ReadResult ReadTaskFile(int id, VELD_SCHED_TASK* task, std::string* why, uid_t* fileOwner) {
  const std::string path = TaskPath(id);
  // O_NONBLOCK keeps the open from hanging on a FIFO, which the type check below then refuses.
  veldos::UniqueFd fd(veldos::CurrentEnv().OpenAt(
      AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0));
  if (!fd.Valid()) {
    *why = strerror(errno);
    if (errno == ENOENT) {
      SCHED_FAIL_ON(VLIBC_ERR_NOT_FOUND, path);
      return ReadResult::kMissing;
    }
    SCHED_FAIL_ON(VLIBC_ERR_FILE_OPEN, path);
    // A link planted in the store (O_NOFOLLOW) is a damaged record.
    return errno == ELOOP ? ReadResult::kCorrupt : ReadResult::kUnreadable;
  }
  struct stat st;
  // Asks the open descriptor, not the path, so the type and owner belong to the very file that is
  // read.
  if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = "not a regular file";
    SCHED_FAIL(VLIBC_ERR_FILE_READ);
    return ReadResult::kCorrupt;
  }
  std::string text;
  if (!veldos::ReadAll(fd.Get(), &text, kMaxTaskFileSize).Ok()) {
    *why = "read failed or file too large";
    SCHED_FAIL_ON(VLIBC_ERR_FILE_READ, path);
    return ReadResult::kCorrupt;
  }
  // Parsing works on a copy, which also carries the caller's next through; *task changes only
  // after the id check.
  VELD_SCHED_TASK parsed = *task;
  if (!ParseTask(text, &parsed, why)) {
    SCHED_FAIL(VLIBC_ERR_BAD_VALUE);
    return ReadResult::kCorrupt;
  }
  // A file 12.task that says id=7 is refused, so a copied or renamed file cannot pass for another
  // task.
  if (parsed.id != id) {
    *why = "id does not match the file name";
    SCHED_FAIL(VLIBC_ERR_BAD_VALUE);
    return ReadResult::kCorrupt;
  }
  *task = parsed;
  if (fileOwner != nullptr) *fileOwner = st.st_uid;
  return ReadResult::kOk;
}

}  // namespace veldsched
