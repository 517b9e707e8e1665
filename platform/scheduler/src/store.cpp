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

namespace veldsched {

namespace {

const char kTaskSuffix[] = ".task";
const char kCounterFile[] = "next_id";
const char kLockFile[] = ".lock";
const mode_t kDirMode = 0755;
const mode_t kFileMode = 0644;
// A task file is a few hundred bytes; anything far larger is not one.
const size_t kMaxTaskFileSize = 64 * 1024;

std::mutex gStoreDirMutex;
std::string gStoreDir = VELD_SCHED_STORE_DIR;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

class Dir {
 public:
  explicit Dir(DIR* dir) : dir_(dir) {}
  ~Dir() {
    if (dir_ != nullptr) closedir(dir_);
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  DIR* Get() const { return dir_; }

 private:
  DIR* dir_;
};

// mkdir -p; existing directories are kept as they are.
int MakeDirs(const std::string& path) {
  if (path.empty()) return -1;
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string prefix = path.substr(0, pos);
    if (mkdir(prefix.c_str(), kDirMode) != 0 && errno != EEXIST) return -1;
  }
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : -1;
}

bool WriteAll(int fd, const std::string& content) {
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, std::string* content) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    content->append(buf, static_cast<size_t>(n));
    if (content->size() > kMaxTaskFileSize) return false;
  }
}

// "<digits>.task" without a leading zero: the id, else 0.
int IdOfName(const char* name) {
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

int Fail(int code, const char* file, int line) {
  int savedErrno = errno;
  VLIBCErrSet(code, file, line);
  errno = savedErrno;
  return -1;
}

std::string StoreDir() {
  std::lock_guard<std::mutex> lock(gStoreDirMutex);
  return gStoreDir;
}

void SetStoreDir(const char* dir) {
  std::lock_guard<std::mutex> lock(gStoreDirMutex);
  gStoreDir = (dir != nullptr && dir[0] != '\0') ? dir : VELD_SCHED_STORE_DIR;
}

std::string TaskPath(int id) { return StoreDir() + "/" + std::to_string(id) + kTaskSuffix; }

StoreLock::StoreLock(bool create) {
  const std::string dir = StoreDir();
  if (create && MakeDirs(dir) != 0) {
    SCHED_FAIL(VLIBC_ERR_MKDIR);
    return;
  }
  const std::string path = dir + "/" + kLockFile;
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    SCHED_FAIL(VLIBC_ERR_FILE_OPEN);
    return;
  }
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      close(fd);
      SCHED_FAIL(VLIBC_ERR_FILE_LOCK);
      return;
    }
  }
  fd_ = fd;
}

StoreLock::~StoreLock() {
  if (fd_ >= 0) close(fd_);  // closing releases the lock
}

int WriteFileAtomic(const std::string& path, const std::string& content) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  std::string tmpl = dir + "/.tmp.XXXXXX";
  int raw = mkostemp(&tmpl[0], O_CLOEXEC);
  if (raw < 0) return SCHED_FAIL(VLIBC_ERR_FILE_OPEN);
  Fd fd(raw);
  if (fchmod(fd.Get(), kFileMode) != 0 || !WriteAll(fd.Get(), content) || fsync(fd.Get()) != 0 ||
      rename(tmpl.c_str(), path.c_str()) != 0) {
    unlink(tmpl.c_str());
    return SCHED_FAIL(VLIBC_ERR_FILE_WRITE);
  }
  Fd dirFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.Get() >= 0) fsync(dirFd.Get());
  return 0;
}

int AllocateId(int* id) {
  const std::string counterPath = StoreDir() + "/" + kCounterFile;
  long highest = 0;
  Fd fd(open(counterPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.Get() >= 0) {
    std::string text;
    if (!ReadAll(fd.Get(), &text)) return SCHED_FAIL(VLIBC_ERR_FILE_READ);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    char* end = nullptr;
    errno = 0;
    highest = strtol(text.c_str(), &end, 10);
    // A damaged counter could hand out old ids again: refuse instead.
    if (text.empty() || errno != 0 || *end != '\0' || highest < 0 || highest > INT_MAX) {
      return SCHED_FAIL(VLIBC_ERR_BAD_VALUE);
    }
  } else if (errno != ENOENT) {
    return SCHED_FAIL(VLIBC_ERR_FILE_OPEN);
  }
  // Task files from before the counter existed still count as handed out.
  std::vector<int> ids;
  if (ListTaskIds(&ids) != 0) return -1;
  if (!ids.empty()) highest = std::max<long>(highest, ids.back());
  if (highest >= INT_MAX) return SCHED_FAIL(VLIBC_ERR_BAD_VALUE);
  const int next = static_cast<int>(highest + 1);
  if (WriteFileAtomic(counterPath, std::to_string(next) + "\n") != 0) return -1;
  *id = next;
  return 0;
}

int ListTaskIds(std::vector<int>* ids) {
  ids->clear();
  Dir dir(opendir(StoreDir().c_str()));
  if (dir.Get() == nullptr) {
    if (errno == ENOENT) return 0;
    return SCHED_FAIL(VLIBC_ERR_FILE_OPEN);
  }
  errno = 0;
  while (struct dirent* entry = readdir(dir.Get())) {
    int id = IdOfName(entry->d_name);
    if (id > 0) ids->push_back(id);
  }
  if (errno != 0) return SCHED_FAIL(VLIBC_ERR_FILE_READ);
  std::sort(ids->begin(), ids->end());
  return 0;
}

ReadResult ReadTaskFile(int id, VELD_SCHED_TASK* task, std::string* why, uid_t* fileOwner) {
  const std::string path = TaskPath(id);
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.Get() < 0) {
    *why = strerror(errno);
    if (errno == ENOENT) {
      SCHED_FAIL(VLIBC_ERR_NOT_FOUND);
      return ReadResult::kMissing;
    }
    SCHED_FAIL(VLIBC_ERR_FILE_OPEN);
    // A link planted in the store (O_NOFOLLOW) is a damaged record.
    return errno == ELOOP ? ReadResult::kCorrupt : ReadResult::kUnreadable;
  }
  struct stat st;
  if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = "not a regular file";
    SCHED_FAIL(VLIBC_ERR_FILE_READ);
    return ReadResult::kCorrupt;
  }
  std::string text;
  if (!ReadAll(fd.Get(), &text)) {
    *why = "read failed or file too large";
    SCHED_FAIL(VLIBC_ERR_FILE_READ);
    return ReadResult::kCorrupt;
  }
  VELD_SCHED_TASK parsed = *task;
  if (!ParseTask(text, &parsed, why)) {
    SCHED_FAIL(VLIBC_ERR_BAD_VALUE);
    return ReadResult::kCorrupt;
  }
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
