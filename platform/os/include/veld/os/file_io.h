// Whole reads and writes, the atomic file writer and mkdir -p.
//
// Every call returns a Status (status.h): its subject is the path the call
// was given ("" for a bare descriptor), and on failure errno is set to its
// number too, so callers may log with %m.
#ifndef VELD_OS_FILE_IO_H_
#define VELD_OS_FILE_IO_H_

#include <stddef.h>
#include <sys/types.h>

#include <string>

#include "veld/os/fd.h"
#include "veld/os/status.h"

namespace veldos {

// Writes all `size` bytes, going on after short writes and EINTR.
Status WriteAll(int fd, const void* data, size_t size);
Status WriteAll(int fd, const std::string& text);

// Reads to the end into *out (replaced only on success). EFBIG when there
// is more than `maxBytes`.
Status ReadAll(int fd, std::string* out, size_t maxBytes);
// The whole file at `path` (opened without following a final link only when
// `noFollow`), at most `maxBytes`.
Status ReadFile(const char* path, std::string* out, size_t maxBytes, bool noFollow = false);

// Default cap for files read whole: settings files and records are small.
constexpr size_t kSmallFileMax = 16 * 1024 * 1024;

// How WriteFileAtomic makes the new file.
enum AtomicFlags : unsigned {
  kSyncFile = 1u << 0,  // fsync the data before the rename
  kSyncDir = 1u << 1,   // fsync the directory after it (best effort): the rename lasts
  kKeepMode = 1u << 2,  // an existing file's mode (and owner, as root) are kept
  // The new file gets `mode` less the process umask, as open(2) gives it,
  // instead of exactly `mode`.
  kUmaskMode = 1u << 3,
  // The temporary is "NAME.XXXXXX", not the hidden ".NAME.XXXXXX": whoever
  // removes "NAME.*" also removes one a killed writer left behind.
  kTempAfterName = 1u << 4,
  // The temporary is open for reading too (AtomicFile): for a writer that
  // reads back what it wrote.
  kReadable = 1u << 5,
  kDurable = kSyncFile | kSyncDir,
};

struct AtomicWrite {
  unsigned flags = kDurable;
  mode_t mode = 0644;                    // exactly this mode; see kKeepMode, kUmaskMode
  uid_t owner = static_cast<uid_t>(-1);  // chown the new file when not -1
  gid_t group = static_cast<gid_t>(-1);
};

// Replaces `path` with `content`: a temporary file ".NAME.XXXXXX" beside it
// (see kTempAfterName) is written, optionally synced, and renamed over
// `path`. On failure `path` is as it was and the temporary file is gone.
Status WriteFileAtomic(const std::string& path, const std::string& content,
                       const AtomicWrite& how = AtomicWrite());

// WriteFileAtomic for a writer that makes the content piece by piece: the
// temporary file, made as `how` says, is written through Fd() and put in
// place by Commit. Until then `path` is untouched; an uncommitted temporary
// file is removed.
class AtomicFile {
 public:
  AtomicFile(const std::string& path, const AtomicWrite& how);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // False (errno set) when the temporary file could not be made; Made()
  // says why.
  bool Valid() const { return fd_.Valid(); }
  const Status& Made() const { return made_; }
  int Fd() const { return fd_.Get(); }
  // WriteAll to the temporary file, about `path`.
  Status Write(const void* data, size_t size);
  Status Write(const std::string& text) { return Write(text.data(), text.size()); }
  // Syncs the data (kSyncFile), renames the file over `path` and syncs the
  // directory (kSyncDir, best effort). On failure `path` is as it was.
  Status Commit();

 private:
  void Discard();  // closes and removes the temporary file, keeping errno

  const std::string path_;
  const unsigned flags_;
  std::string temp_;  // "" once committed
  UniqueFd fd_;
  Status made_;
};

// How MakeDirs treats the path.
enum MkdirFlags : unsigned {
  kMkdirParents = 1u << 0,    // create missing parents too (else only the last one)
  kMkdirExactMode = 1u << 1,  // new directories get exactly `mode`, whatever the umask
  // Refuse (ELOOP) a component that is a symbolic link, and (EPERM) an
  // existing directory owned by someone other than root, the caller or
  // `owner`, or writable by others without the sticky bit: a planted
  // directory is refused, not written through. Components are opened one by
  // one from the one before, so a swap between check and use is refused too.
  kMkdirRefuseUnsafe = 1u << 2,
};

struct MkdirOptions {
  mode_t mode = 0755;
  unsigned flags = kMkdirParents;
  uid_t owner = static_cast<uid_t>(-1);  // chown created directories when not -1
  gid_t group = static_cast<gid_t>(-1);
};

// mkdir -p: creates the missing directories of `path`; existing ones are
// kept as they are. ENOTDIR when something other than a directory is in
// the way, EINVAL for an empty path or (with kMkdirRefuseUnsafe) a ".."
// component.
Status MakeDirs(const std::string& path, const MkdirOptions& options);
inline Status MakeDirs(const std::string& path, mode_t mode) {
  MkdirOptions options;
  options.mode = mode;
  return MakeDirs(path, options);
}

// Moves a finished file to `to` (on the same file system), replacing what
// is there, and syncs the directory of `to` (best effort, as Commit does).
// On failure both names are as they were.
Status MoveFileDurably(const std::string& from, const std::string& to);

// rm -rf: removes `path` and, when it is a directory, everything below it,
// never following a link. Ok when nothing is left (or nothing was there),
// else the first failure.
Status RemoveTree(const std::string& path);

// "/a/b" -> "/a", "b" -> ".", "/b" -> "/"; and the last component.
std::string DirectoryOf(const std::string& path);
std::string BaseNameOf(const std::string& path);

}  // namespace veldos

#endif  // VELD_OS_FILE_IO_H_
