#include "uploads.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <veld/os/fd.h>

#include <algorithm>

#include "internal.h"
#include "veld/webapi.h"

namespace veldhost {
namespace {

// A stream on the open directory `fd`; the stream takes the descriptor over,
// and it is closed here when no stream can be made.
veldos::UniqueDir StreamOn(veldos::UniqueFd fd) {
  veldos::UniqueDir dir(fdopendir(fd.Get()));
  if (dir.Valid()) fd.Release();
  return dir;
}

const char kStoredPrefix[] = "upload";
const int kCreateAttempts = 3;

int OpenDir(const std::string& dir) {
  return open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// A name the host gives a stored file: "upload" and digits.
bool IsStoredName(const std::string& name) {
  size_t prefix = sizeof(kStoredPrefix) - 1;
  return name.size() > prefix && name.compare(0, prefix, kStoredPrefix) == 0 &&
         name.find_first_not_of("0123456789", prefix) == std::string::npos;
}

// Empties the open directory `dirFd` (never following links): of every
// entry when `everything`, else only of what the host stored; then removes
// the directory when that leaves it empty.
void RemoveEntries(int dirFd, const std::string& dir, bool everything) {
  veldos::UniqueDir d = StreamOn(veldos::UniqueFd(dup(dirFd)));
  if (!d.Valid()) return;
  while (struct dirent* entry = readdir(d.Get())) {
    std::string name = entry->d_name;
    if (name == "." || name == ".." || (!everything && !IsStoredName(name))) continue;
    int at = dirfd(d.Get());
    if (unlinkat(at, name.c_str(), 0) != 0 && everything) unlinkat(at, name.c_str(), AT_REMOVEDIR);
  }
  d.Reset();
  rmdir(dir.c_str());
}

}  // namespace

// The directory is made, opened and locked; a sweep that removed it before
// the lock was taken (it was empty and unlocked) shows as no links left,
// and another one is made.
bool RequestUploads::MakeLockedDir() {
  if (!veldwebapi::MakeDirs(root_, 0700).Ok()) return false;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    std::string dir = root_ + "/" + veldwebapi::RandomHex(16);
    if (dir.size() == root_.size() + 1 || mkdir(dir.c_str(), 0700) != 0) return false;
    veldwebapi::UniqueFd fd(OpenDir(dir));
    struct stat st;
    if (fd.Get() < 0 || flock(fd.Get(), LOCK_EX) != 0 || fstat(fd.Get(), &st) != 0) return false;
    if (st.st_nlink == 0) continue;
    dir_ = dir;
    dirLock_.Reset(fd.Release());
    return true;
  }
  return false;
}

int RequestUploads::CreateFile(std::string* path) {
  if (dir_.empty() && !MakeLockedDir()) return -1;
  std::string file = dir_ + "/" + kStoredPrefix + std::to_string(paths_.size());
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  paths_.push_back(file);
  *path = file;
  return fd;
}

void RequestUploads::Cleanup() {
  for (const std::string& path : paths_) unlink(path.c_str());
  paths_.clear();
  if (!dir_.empty()) rmdir(dir_.c_str());  // only when empty: the handler's files stay
  dir_.clear();
  dirLock_.Reset();
}

void RequestUploads::HandOver(const std::vector<std::string>& used) {
  for (const std::string& path : paths_) {
    if (std::find(used.begin(), used.end(), path) == used.end()) unlink(path.c_str());
  }
  paths_.clear();
  dir_.clear();
  dirLock_.Reset();
}

void SweepStaleUploads(const std::string& uploadsRoot, int maxAgeSeconds) {
  time_t now = time(nullptr);
  std::vector<std::string> taken = VELD::FilesTakenOverByTasks();
  std::sort(taken.begin(), taken.end());
  for (const std::string& name : veldos::EntryNames(uploadsRoot)) {
    std::string path = uploadsRoot + "/" + name;
    if (std::binary_search(taken.begin(), taken.end(), path)) continue;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    bool stale = now - st.st_mtime > maxAgeSeconds;
    if (!S_ISDIR(st.st_mode)) {
      if (stale) unlink(path.c_str());
      continue;
    }
    veldwebapi::UniqueFd dir(OpenDir(path));
    if (dir.Get() < 0 || flock(dir.Get(), LOCK_EX | LOCK_NB) != 0) continue;  // in use
    RemoveEntries(dir.Get(), path, stale);
  }
}

}  // namespace veldhost
