/*
 * Reads and writes whole files, replaces files atomically, and makes and removes directory trees,
 * with most system calls going through CurrentEnv. An atomic write creates a temporary file beside
 * the target, fills it, then syncs, closes and renames it; whichever step fails, the destructor of
 * AtomicFile removes what is left. The descriptor-level helpers report an empty subject, and their
 * callers put the path in with About. MakeDirs walks down from an open directory, one component at
 * a time.
 */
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

// Sentences of the failures, one per step.
constexpr char kCannotOpen[] = "cannot open";
constexpr char kCannotRead[] = "cannot read";
constexpr char kCannotWrite[] = "cannot write";
constexpr char kCannotSync[] = "cannot sync";
constexpr char kCannotMakeTemporary[] = "cannot make the temporary file";
constexpr char kCannotReplace[] = "cannot put the new file in place";
constexpr char kCannotMakeDir[] = "cannot create the directory";
constexpr char kUnsafePath[] = "unsafe path refused";
constexpr char kCannotRemove[] = "cannot remove";

// Six random letters and digits for a temporary name.
std::string RandomSuffix() {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[6] = {};
  // GRND_NONBLOCK fails instead of waiting when the random pool is not ready yet, as early in
  // boot; a short result takes the fallback too.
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
  // The -1 drops the terminating null, leaving 62 characters: byte 200 gives index 14, "o".
  for (unsigned char b : bytes) out += kChars[b % (sizeof(kChars) - 1)];
  return out;
}

// The components of `path` without empty ones and ".". False when empty.
bool SplitComponents(const std::string& path, std::vector<std::string>* parts) {
  if (path.empty()) return false;
  size_t start = 0;
  // The bound includes path.size() so that the piece after a final slash ends the loop normally.
  // "/a//b/." gives "a" and "b"; "/" gives no parts but still returns true.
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
  // The sticky bit keeps others from renaming or removing entries they do not own, so a root-owned
  // 01777 directory passes and a root-owned 0777 one does not.
  bool openToOthers = (st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0;
  return !trustedOwner || openToOthers;
}

// A rename is an entry in the directory, so it takes an fsync of the directory, not of the file,
// to make it last through a crash.
Status SyncDirectory(const std::string& dir) {
  UniqueFd fd(CurrentEnv().OpenAt(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (!fd.Valid()) return Status::Error(errno, kCannotOpen, dir);
  if (CurrentEnv().Fsync(fd.Get()) != 0) return Status::Error(errno, kCannotSync, dir);
  return Status();
}

}  // namespace

// A trailing slash counts: "a/" gives "a" here and "" from BaseNameOf.
std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

namespace {
int RemoveEntry(const char* path, const struct stat*, int type, struct FTW*) {
  // FTW_DEPTH makes nftw report a directory as FTW_DP after its contents, when rmdir can succeed.
  // An entry that has vanished meanwhile counts as removed.
  int rc = type == FTW_DP ? rmdir(path) : unlink(path);
  return rc == 0 || errno == ENOENT ? 0 : errno;  // nftw stops at the first non-zero
}
}  // namespace

Status RemoveTree(const std::string& path) {
  struct stat st;
  // lstat looks at a link itself, so a dangling link is still found and removed.
  if (lstat(path.c_str(), &st) != 0) {
    return errno == ENOENT ? Status() : Status::Error(errno, kCannotRemove, path);
  }
  // FTW_PHYS keeps the walk from following links; 16 limits the directories nftw holds open at
  // once.
  int rc = nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  if (rc == 0) return Status();
  // A positive rc is the errno handed back by RemoveEntry; -1 is a failure of nftw itself, which
  // leaves its reason in errno.
  return Status::Error(rc > 0 ? rc : errno, kCannotRemove, path);
}

std::string BaseNameOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Status WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = CurrentEnv().Write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::Error(errno, kCannotWrite, "");
    }
    // A write that takes nothing and reports no error would repeat forever, so it becomes EIO.
    if (n == 0) return Status::Error(EIO, kCannotWrite, "");
    p += n;
    size -= static_cast<size_t>(n);
  }
  return Status();
}

Status WriteAll(int fd, const std::string& text) { return WriteAll(fd, text.data(), text.size()); }

Status ReadAll(int fd, std::string* out, size_t maxBytes) {
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = CurrentEnv().Read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::Error(errno, kCannotRead, "");
    }
    if (n == 0) break;
    // data never grows past maxBytes, so the subtraction cannot wrap. With a limit of 10 and 8
    // bytes held, 2 more fit and 3 give EFBIG; a file of exactly 10 bytes passes.
    if (static_cast<size_t>(n) > maxBytes - data.size()) {
      return Status::Error(EFBIG, kCannotRead, "");
    }
    data.append(buf, static_cast<size_t>(n));
  }
  out->swap(data);
  return Status();
}

Status ReadFile(const char* path, std::string* out, size_t maxBytes, bool noFollow) {
  int flags = O_RDONLY | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0);
  UniqueFd fd(CurrentEnv().OpenAt(AT_FDCWD, path, flags, 0));
  if (!fd.Valid()) return Status::Error(errno, kCannotOpen, path);
  Status read = ReadAll(fd.Get(), out, maxBytes);
  if (!read.Ok()) return std::move(read).About(path);
  return read;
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
      // The mask drops the file type bits. The mode found here replaces `how.mode` and cancels
      // kUmaskMode; a missing file leaves the values of `how` in force.
      mode = st.st_mode & 07777;
      exactMode = true;
      if (geteuid() == 0) {
        owner = st.st_uid;
        group = st.st_gid;
      }
    } else if (errno != ENOENT) {
      made_ = Status::Error(errno, kCannotOpen, path);
      return;
    }
  }
  // "/etc/a.conf" gives "/etc/.a.conf." or "/etc/a.conf.", plus the suffix. Staying in the
  // target's directory keeps the rename within one file system, which rename needs.
  const std::string prefix =
      (how.flags & kTempAfterName) ? path + "." : DirectoryOf(path) + "/." + BaseNameOf(path) + ".";
  // An exact mode is set once the file is ours; until then it is private.
  for (int attempt = 0; attempt < 16 && !fd_.Valid(); ++attempt) {
    std::string temp = prefix + RandomSuffix();
    // O_EXCL makes the open fail with EEXIST if the name is taken, and the loop then tries another
    // suffix, 16 times at most. Without an exact mode, open gets `mode` and the kernel applies the
    // umask.
    fd_.Reset(CurrentEnv().OpenAt(
        AT_FDCWD, temp.c_str(),
        ((how.flags & kReadable) ? O_RDWR : O_WRONLY) | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
        exactMode ? 0600 : mode));
    if (fd_.Valid()) {
      temp_ = temp;
    } else if (errno != EEXIST) {
      made_ = Status::Error(errno, kCannotMakeTemporary, path);
      return;
    }
  }
  if (!fd_.Valid()) {
    made_ = Status::Error(EEXIST, kCannotMakeTemporary, path);
  } else if ((exactMode && fchmod(fd_.Get(), mode) != 0) ||
             ((owner != static_cast<uid_t>(-1) || group != static_cast<gid_t>(-1)) &&
              fchown(fd_.Get(), owner, group) != 0)) {
    // The status is made before Discard, while errno still belongs to the failed call. Discard
    // then leaves Valid() false.
    made_ = Status::Error(errno, kCannotMakeTemporary, path);
    Discard();
  }
}

AtomicFile::~AtomicFile() { Discard(); }

// An empty temp_ means there is nothing to remove, so this does no harm after a Commit or a second
// time.
void AtomicFile::Discard() {
  int saved = errno;
  fd_.Reset();
  if (!temp_.empty()) unlink(temp_.c_str());
  temp_.clear();
  errno = saved;
}

Status MoveFileDurably(const std::string& from, const std::string& to) {
  if (CurrentEnv().Rename(from.c_str(), to.c_str()) != 0) {
    return Status::Error(errno, kCannotReplace, to);
  }
  // As in Commit: the file is in place either way.
  SyncDirectory(DirectoryOf(to)).IgnoreError();
  return Status();
}

Status AtomicFile::Write(const void* data, size_t size) {
  // Reached when the temporary file could not be made, and also after a Commit, which gives up the
  // descriptor.
  if (!fd_.Valid()) return Status::Error(EBADF, kCannotWrite, path_);
  Status written = WriteAll(fd_.Get(), data, size);
  if (!written.Ok()) return std::move(written).About(path_);
  return written;
}

Status AtomicFile::Commit() {
  if (!fd_.Valid()) return Status::Error(EBADF, kCannotReplace, path_);
  // The data must be on disk before the rename; otherwise a crash could leave the new name on a
  // file whose content was not yet written.
  if ((flags_ & kSyncFile) && CurrentEnv().Fsync(fd_.Get()) != 0) {
    return Status::Error(errno, kCannotSync, path_);
  }
  // Closing before the rename matters because some file systems report a delayed write error at
  // close; the old file is then still in place.
  Status closed = fd_.Close();
  if (!closed.Ok()) return Status::Error(closed.Errno(), kCannotWrite, path_);
  if (CurrentEnv().Rename(temp_.c_str(), path_.c_str()) != 0) {
    return Status::Error(errno, kCannotReplace, path_);
  }
  // The temporary name no longer exists, and clearing it stops the destructor from unlinking
  // whatever might take that name later.
  temp_.clear();
  if (flags_ & kSyncDir) {
    // The new content is in place either way; a failed directory sync only
    // weakens the promise that the rename survives a crash.
    SyncDirectory(DirectoryOf(path_)).IgnoreError();
  }
  return Status();
}

Status WriteFileAtomic(const std::string& path, const std::string& content,
                       const AtomicWrite& how) {
  // The early returns below rely on the destructor of `file` to remove the temporary.
  AtomicFile file(path, how);
  if (!file.Valid()) return file.Made();
  Status written = file.Write(content);
  if (!written.Ok()) return written;
  return file.Commit();
}

Status MakeDirs(const std::string& path, const MkdirOptions& options) {
  auto failed = [&path](int err, const char* sentence = kCannotMakeDir) {
    return Status::Error(err, sentence, path);
  };
  std::vector<std::string> parts;
  if (!SplitComponents(path, &parts)) return failed(EINVAL);
  const bool safe = options.flags & kMkdirRefuseUnsafe;
  // The whole path is checked for ".." before anything is created, so a refused path leaves no
  // directories behind.
  for (const std::string& part : parts) {
    if (safe && part == "..") return failed(EINVAL);
  }
  const int follow = safe ? O_NOFOLLOW : 0;
  UniqueFd dir(CurrentEnv().OpenAt(AT_FDCWD, path[0] == '/' ? "/" : ".",
                                   O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (!dir.Valid()) return failed(errno);
  struct stat st;
  if (safe && fstat(dir.Get(), &st) != 0) return failed(errno);
  // The starting directory, "/" or the current one, is held to the same test as the components
  // below it.
  if (safe && IsUnsafe(st, options.owner)) return failed(EPERM, kUnsafePath);
  for (size_t i = 0; i < parts.size(); ++i) {
    const char* name = parts[i].c_str();
    const int openFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | follow;
    bool created = false;
    // Opening comes before mkdir, so an existing directory needs no write permission on its
    // parent.
    UniqueFd next(CurrentEnv().OpenAt(dir.Get(), name, openFlags, 0));
    if (!next.Valid() && errno == ENOENT) {
      bool last = i + 1 == parts.size();
      if (!last && !(options.flags & kMkdirParents)) return failed(ENOENT);
      int rc = CurrentEnv().MkdirAt(dir.Get(), name, options.mode);
      // EEXIST means someone else made the name since the open. `created` then stays false, so
      // that directory is treated as an existing one: mode and owner are left alone, and it is
      // checked when `safe`.
      if (rc != 0 && errno != EEXIST) return failed(errno);
      created = rc == 0;
      next.Reset(CurrentEnv().OpenAt(dir.Get(), name, openFlags, 0));
    }
    if (!next.Valid()) {
      // Saved because fstatat may overwrite errno. The look at the entry itself turns the failed
      // open into a clearer error: ELOOP for a link when `safe`, ENOTDIR for a plain file, else
      // the original number.
      int err = errno;
      struct stat lst;
      if (fstatat(dir.Get(), name, &lst, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(lst.st_mode) && safe) return failed(ELOOP, kUnsafePath);
        if (!S_ISDIR(lst.st_mode) && !S_ISLNK(lst.st_mode)) return failed(ENOTDIR);
      }
      return failed(err);
    }
    if (created) {
      // mkdir is subject to the umask: 0775 under umask 022 arrives as 0755, and fchmod sets the
      // full mode. Working on the descriptor changes the directory that was opened, even if its
      // name has moved.
      if ((options.flags & kMkdirExactMode) && fchmod(next.Get(), options.mode) != 0) {
        return failed(errno);
      }
      if ((options.owner != static_cast<uid_t>(-1) || options.group != static_cast<gid_t>(-1)) &&
          fchown(next.Get(), options.owner, options.group) != 0) {
        return failed(errno);
      }
    } else if (safe) {
      if (fstat(next.Get(), &st) != 0) return failed(errno);
      if (IsUnsafe(st, options.owner)) return failed(EPERM, kUnsafePath);
    }
    // The next component is looked up from this descriptor, not from the path again.
    dir = std::move(next);
  }
  return Status();
}

}  // namespace veldos
