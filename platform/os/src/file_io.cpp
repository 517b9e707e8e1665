#include "veld/os/file_io.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "veld/os/env.h"
#include "veld/os/fd.h"

namespace veldos {
namespace {

int Failed(int err) {
  errno = err;
  return -err;
}

// Six random letters and digits for a temporary name.
std::string RandomSuffix() {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[6] = {};
  if (getrandom(bytes, sizeof(bytes), GRND_NONBLOCK) != static_cast<ssize_t>(sizeof(bytes))) {
    // Without randomness a counter and the pid still make names unique.
    static unsigned counter = 0;
    unsigned value = static_cast<unsigned>(getpid()) * 7919u + ++counter;
    for (unsigned char& b : bytes) {
      b = static_cast<unsigned char>(value);
      value = value * 31u + 17u;
    }
  }
  std::string out;
  for (unsigned char b : bytes) out += kChars[b % (sizeof(kChars) - 1)];
  return out;
}

// The components of `path` without empty ones and ".". False when empty.
bool SplitComponents(const std::string& path, std::vector<std::string>* parts) {
  if (path.empty()) return false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts->push_back(part);
    start = end + 1;
  }
  return true;
}

// A directory someone else could have planted or could change under us.
// `owner` (-1: none) is the user the caller hands new directories to.
bool IsUnsafe(const struct stat& st, uid_t owner) {
  bool trustedOwner = st.st_uid == 0 || st.st_uid == geteuid() || st.st_uid == getuid() ||
                      (owner != static_cast<uid_t>(-1) && st.st_uid == owner);
  bool openToOthers = (st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0;
  return !trustedOwner || openToOthers;
}

int SyncDirectory(const std::string& dir) {
  UniqueFd fd(CurrentEnv().OpenAt(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (!fd.Valid()) return -errno;
  if (CurrentEnv().Fsync(fd.Get()) != 0) return -errno;
  return 0;
}

}  // namespace

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

namespace {
int RemoveEntry(const char* path, const struct stat*, int type, struct FTW*) {
  int rc = type == FTW_DP ? rmdir(path) : unlink(path);
  return rc == 0 || errno == ENOENT ? 0 : errno;  // nftw stops at the first non-zero
}
}  // namespace

int RemoveTree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : Failed(errno);
  int rc = nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  if (rc == 0) return 0;
  return Failed(rc > 0 ? rc : errno);
}

std::string BaseNameOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

int WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = CurrentEnv().Write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (n == 0) return Failed(EIO);
    p += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

int WriteAll(int fd, const std::string& text) { return WriteAll(fd, text.data(), text.size()); }

int ReadAll(int fd, std::string* out, size_t maxBytes) {
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = CurrentEnv().Read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (n == 0) break;
    if (static_cast<size_t>(n) > maxBytes - data.size()) return Failed(EFBIG);
    data.append(buf, static_cast<size_t>(n));
  }
  out->swap(data);
  return 0;
}

int ReadFile(const char* path, std::string* out, size_t maxBytes, bool noFollow) {
  int flags = O_RDONLY | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0);
  UniqueFd fd(CurrentEnv().OpenAt(AT_FDCWD, path, flags, 0));
  if (!fd.Valid()) return -errno;
  return ReadAll(fd.Get(), out, maxBytes);
}

AtomicFile::AtomicFile(const std::string& path, const AtomicWrite& how)
    : path_(path), flags_(how.flags) {
  mode_t mode = how.mode;
  bool exactMode = !(how.flags & kUmaskMode);
  uid_t owner = how.owner;
  gid_t group = how.group;
  if (how.flags & kKeepMode) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
      mode = st.st_mode & 07777;
      exactMode = true;
      if (geteuid() == 0) {
        owner = st.st_uid;
        group = st.st_gid;
      }
    } else if (errno != ENOENT) {
      return;
    }
  }
  const std::string prefix =
      (how.flags & kTempAfterName) ? path + "." : DirectoryOf(path) + "/." + BaseNameOf(path) + ".";
  // An exact mode is set once the file is ours; until then it is private.
  for (int attempt = 0; attempt < 16 && !fd_.Valid(); ++attempt) {
    std::string temp = prefix + RandomSuffix();
    fd_.Reset(CurrentEnv().OpenAt(AT_FDCWD, temp.c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                                  exactMode ? 0600 : mode));
    if (fd_.Valid()) {
      temp_ = temp;
    } else if (errno != EEXIST) {
      return;
    }
  }
  if (fd_.Valid() && ((exactMode && fchmod(fd_.Get(), mode) != 0) ||
                      ((owner != static_cast<uid_t>(-1) || group != static_cast<gid_t>(-1)) &&
                       fchown(fd_.Get(), owner, group) != 0))) {
    Discard();
  }
}

AtomicFile::~AtomicFile() { Discard(); }

void AtomicFile::Discard() {
  int saved = errno;
  fd_.Reset();
  if (!temp_.empty()) unlink(temp_.c_str());
  temp_.clear();
  errno = saved;
}

int AtomicFile::Commit() {
  if (!fd_.Valid()) return Failed(EBADF);
  if ((flags_ & kSyncFile) && CurrentEnv().Fsync(fd_.Get()) != 0) return -errno;
  int rc = fd_.Close();
  if (rc < 0) return Failed(-rc);
  if (CurrentEnv().Rename(temp_.c_str(), path_.c_str()) != 0) return -errno;
  temp_.clear();
  if (flags_ & kSyncDir) {
    // The new content is in place either way; a failed directory sync only
    // weakens the promise that the rename survives a crash.
    SyncDirectory(DirectoryOf(path_));
  }
  return 0;
}

int WriteFileAtomic(const std::string& path, const std::string& content, const AtomicWrite& how) {
  AtomicFile file(path, how);
  if (!file.Valid()) return -errno;
  int rc = WriteAll(file.Fd(), content);
  if (rc < 0) return rc;
  return file.Commit();
}

int MakeDirs(const std::string& path, const MkdirOptions& options) {
  std::vector<std::string> parts;
  if (!SplitComponents(path, &parts)) return Failed(EINVAL);
  const bool safe = options.flags & kMkdirRefuseUnsafe;
  for (const std::string& part : parts) {
    if (safe && part == "..") return Failed(EINVAL);
  }
  const int follow = safe ? O_NOFOLLOW : 0;
  UniqueFd dir(CurrentEnv().OpenAt(AT_FDCWD, path[0] == '/' ? "/" : ".",
                                   O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (!dir.Valid()) return -errno;
  struct stat st;
  if (safe && (fstat(dir.Get(), &st) != 0 || IsUnsafe(st, options.owner))) {
    return Failed(errno != 0 ? errno : EPERM);
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    const char* name = parts[i].c_str();
    const int openFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | follow;
    bool created = false;
    UniqueFd next(CurrentEnv().OpenAt(dir.Get(), name, openFlags, 0));
    if (!next.Valid() && errno == ENOENT) {
      bool last = i + 1 == parts.size();
      if (!last && !(options.flags & kMkdirParents)) return Failed(ENOENT);
      int rc = CurrentEnv().MkdirAt(dir.Get(), name, options.mode);
      if (rc != 0 && errno != EEXIST) return -errno;
      created = rc == 0;
      next.Reset(CurrentEnv().OpenAt(dir.Get(), name, openFlags, 0));
    }
    if (!next.Valid()) {
      int err = errno;
      struct stat lst;
      if (fstatat(dir.Get(), name, &lst, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(lst.st_mode) && safe) return Failed(ELOOP);
        if (!S_ISDIR(lst.st_mode) && !S_ISLNK(lst.st_mode)) return Failed(ENOTDIR);
      }
      return Failed(err);
    }
    if (created) {
      if ((options.flags & kMkdirExactMode) && fchmod(next.Get(), options.mode) != 0) {
        return -errno;
      }
      if ((options.owner != static_cast<uid_t>(-1) || options.group != static_cast<gid_t>(-1)) &&
          fchown(next.Get(), options.owner, options.group) != 0) {
        return -errno;
      }
    } else if (safe) {
      if (fstat(next.Get(), &st) != 0) return -errno;
      if (IsUnsafe(st, options.owner)) return Failed(EPERM);
    }
    dir = std::move(next);
  }
  return 0;
}

}  // namespace veldos
