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

int UniqueFd::Close() {
  if (fd_ < 0) return 0;
  int rc = close(Release());
  return rc == 0 ? 0 : -errno;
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
