#include "uploads.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "internal.h"

namespace veldhost {
namespace {

// Removes the directory's plain entries (never following links) and the
// directory itself.
void RemoveFlatDir(const std::string& dir) {
  int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd < 0) return;
  DIR* d = fdopendir(dirFd);
  if (d == nullptr) {
    close(dirFd);
    return;
  }
  while (struct dirent* entry = readdir(d)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (unlinkat(dirfd(d), name.c_str(), 0) != 0) unlinkat(dirfd(d), name.c_str(), AT_REMOVEDIR);
  }
  closedir(d);
  rmdir(dir.c_str());
}

}  // namespace

int RequestUploads::CreateFile(std::string* path) {
  if (dir_.empty()) {
    if (!veldwebapi::MakeDirs(root_, 0700)) return -1;
    std::string dir = root_ + "/" + veldwebapi::RandomHex(16);
    if (dir.size() == root_.size() + 1 || mkdir(dir.c_str(), 0700) != 0) return -1;
    dir_ = dir;
  }
  std::string file = dir_ + "/upload" + std::to_string(paths_.size());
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
}

void SweepStaleUploads(const std::string& uploadsRoot, int maxAgeSeconds) {
  DIR* d = opendir(uploadsRoot.c_str());
  if (d == nullptr) return;
  time_t now = time(nullptr);
  while (struct dirent* entry = readdir(d)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string path = uploadsRoot + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (now - st.st_mtime <= maxAgeSeconds) continue;
    if (S_ISDIR(st.st_mode)) {
      RemoveFlatDir(path);
    } else {
      unlink(path.c_str());
    }
  }
  closedir(d);
}

}  // namespace veldhost
