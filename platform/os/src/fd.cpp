/*
 * Closes descriptors and directory streams for their owners without disturbing errno, and lists
 * directories.
 */
#include "veld/os/fd.h"

#include <errno.h>
#include <unistd.h>

#include "veld/os/env.h"

namespace veldos {

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) {
    int saved = errno;
    close(fd_);
    errno = saved;
  }
  fd_ = fd;
}

// Release comes first, so the descriptor is given up even when close fails; closing that number
// again could hit a file opened since.
Status UniqueFd::Close() {
  if (fd_ < 0) return Status();
  if (close(Release()) == 0) return Status();
  return Status::Error(errno, "cannot close", "");
}

void UniqueDir::Reset(DIR* dir) {
  if (dir_ != nullptr && dir_ != dir) {
    int saved = errno;
    closedir(dir_);
    errno = saved;
  }
  dir_ = dir;
}

UniqueDir OpenDirectory(const char* path) { return UniqueDir(CurrentEnv().OpenDir(path)); }

// A directory that cannot be opened gives an empty list, just like an empty one.
std::vector<std::string> EntryNames(const std::string& dir) {
  std::vector<std::string> names;
  UniqueDir stream = OpenDirectory(dir.c_str());
  if (!stream.Valid()) return names;
  while (struct dirent* entry = readdir(stream.Get())) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  return names;
}

}  // namespace veldos
