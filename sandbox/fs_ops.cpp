/*
 * Creates, copies and mounts the pieces of a device root, each step passing a failure straight up
 * as false. CopyTree walks a source tree through CopyEntries, which calls itself for directories,
 * has MakeDirLike create the new ones and CopyFile fill regular files, and clears whatever stands
 * in the way with RemoveTree. A failure stops the walk at once and leaves in place what was
 * already copied.
 */
#include "fs_ops.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <veld/os/fd.h>
#include <veld/os/file_io.h>

namespace sandbox {

// Reads errno, so no call that may change it can come between the failing call and this one. The
// constant false lets callers write `return step == 0 || Fail(...)`.
bool Fail(const std::string& context) {
  fprintf(stderr, "veld-sandbox: %s: %s\n", context.c_str(), strerror(errno));
  return false;
}

bool IsDir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegular(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A dangling link counts as present, so CopyEntries clears it before symlink() or an O_EXCL open
// would fail on it.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return true;
  return veldos::MakeDirs(path, mode).Ok() || Fail("mkdir " + path);
}

namespace {

// "/run/x" gives "/run"; "/x" gives "/", because cutting at slash 0 would leave an empty string.
std::string Parent(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// Removes whatever is at `path` (a whole tree for directories).
bool RemoveTree(const std::string& path) {
  struct stat st;
  // lstat makes a link count as itself, so only the link is unlinked and its target survives. A
  // path that is already gone counts as removed.
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT || Fail("lstat " + path);
  if (!S_ISDIR(st.st_mode)) return unlink(path.c_str()) == 0 || Fail("unlink " + path);
  veldos::UniqueDir dir = veldos::OpenDirectory(path.c_str());
  if (!dir.Valid()) return Fail("opendir " + path);
  while (struct dirent* entry = readdir(dir.Get())) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Children go first, since rmdir accepts only an empty directory.
    if (!RemoveTree(path + "/" + name)) return false;
  }
  return rmdir(path.c_str()) == 0 || Fail("rmdir " + path);
}

bool CopyFile(const std::string& from, const std::string& to, const struct stat& st) {
  veldos::UniqueFd in(open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.Valid()) return Fail("open " + from);
  // O_EXCL demands that nothing is at `to`, not even a link, so the caller clears the place first.
  // Mode 0600 keeps the copy private until its contents are complete.
  veldos::UniqueFd out(open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out.Valid()) return Fail("create " + to);
  char buffer[65536];
  for (;;) {
    ssize_t n = read(in.Get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail("read " + from);
    if (n == 0) break;
    if (!veldos::WriteAll(out.Get(), buffer, static_cast<size_t>(n)).Ok()) {
      return Fail("write " + to);
    }
  }
  // Set through fchmod because open() would apply the umask. It follows the last write, as writing
  // can clear the set-user-ID bit. The mask drops the file type: 0104755 becomes 04755.
  if (fchmod(out.Get(), st.st_mode & 07777) != 0) return Fail("chmod " + to);
  return true;
}

}  // namespace

bool MakeFile(const std::string& path, mode_t mode) {
  if (Exists(path)) return true;
  if (!MakeDirs(Parent(path))) return false;
  veldos::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, mode));
  return fd.Valid() || Fail("create " + path);
}

// `mode` counts only when the open creates the file; an existing one is emptied and keeps its
// mode. Unlike MakeFile, this makes no parent directories.
bool WriteText(const std::string& path, const std::string& text, mode_t mode) {
  veldos::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.Valid()) return Fail("create " + path);
  return veldos::WriteAll(fd.Get(), text).Ok() || Fail("write " + path);
}

bool MountFs(const std::string& type, const std::string& target, unsigned long flags,
             const std::string& data) {
  // The type doubles as the source argument, which then shows as the device name in the mount
  // table.
  if (mount(type.c_str(), target.c_str(), type.c_str(), flags, data.c_str()) == 0) return true;
  return Fail("mount " + type + " on " + target + (data.empty() ? "" : " (" + data + ")"));
}

bool Bind(const std::string& source, const std::string& target) {
  // The kernel ignores type and data for a bind mount, hence the null pointers. The target must
  // already exist and match the source: a directory on a directory, a file on a file.
  if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0) return true;
  return Fail("bind " + source + " on " + target);
}

namespace {

// Creates directory `to` for the device directory `from`. A directory the
// host's own root already has at `mirror` keeps that directory's mode and
// owner (a device tree's "root/" must not open up /root); a new one takes the
// device directory's mode.
bool MakeDirLike(const std::string& from, const std::string& to, const std::string& mirror) {
  struct stat st;
  bool hostHasIt = stat(mirror.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  // `st` holds the host directory's data when there is one; only otherwise is it refilled from the
  // device directory. The owner and mode below come from it.
  if (!hostHasIt && stat(from.c_str(), &st) != 0) return Fail("stat " + from);
  if (Exists(to) && !RemoveTree(to)) return false;
  // Closed to everyone else until the owner and final mode are set; the later chmod is not subject
  // to the umask.
  if (mkdir(to.c_str(), 0700) != 0) return Fail("mkdir " + to);
  if (hostHasIt && chown(to.c_str(), st.st_uid, st.st_gid) != 0) {
    // Without root the copy stays the caller's, which is all it can be.
  }
  return chmod(to.c_str(), st.st_mode & 07777) == 0 || Fail("chmod " + to);
}

// The three paths go down in step: with `from` /d, `to` /s and `mirror` /, the entry "etc" is read
// from /d/etc, written to /s/etc and compared with /etc.
bool CopyEntries(const std::string& from, const std::string& to, const std::string& mirror) {
  veldos::UniqueDir dir = veldos::OpenDirectory(from.c_str());
  if (!dir.Valid()) return Fail("opendir " + from);
  while (struct dirent* entry = readdir(dir.Get())) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string src = from + "/" + name;
    std::string dst = to + "/" + name;
    // The root is special only to avoid "//etc".
    std::string hostPath = (mirror == "/" ? "" : mirror) + "/" + name;
    struct stat st;
    if (lstat(src.c_str(), &st) != 0) return Fail("lstat " + src);
    if (S_ISDIR(st.st_mode)) {
      // IsDir follows links, so a destination that links to a directory is merged into, not
      // replaced. A directory already there keeps its mode and owner, and entries the source lacks
      // stay.
      if (!IsDir(dst) && !MakeDirLike(src, dst, hostPath)) return false;
      if (!CopyEntries(src, dst, hostPath)) return false;
      continue;
    }
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
      fprintf(stderr, "veld-sandbox: skipping special file %s\n", src.c_str());
      continue;
    }
    // A directory in the way of a file or link goes with its whole contents.
    if (Exists(dst) && !RemoveTree(dst)) return false;
    if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX];
      // readlink adds no terminator, so one byte is kept free for it. The link text is copied
      // unchanged, and an absolute target therefore resolves in whatever root is current when the
      // link is used.
      ssize_t n = readlink(src.c_str(), target, sizeof target - 1);
      if (n < 0) return Fail("readlink " + src);
      target[n] = '\0';
      if (symlink(target, dst.c_str()) != 0) return Fail("symlink " + dst);
    } else if (!CopyFile(src, dst, st)) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool CopyTree(const std::string& from, const std::string& to, const std::string& mirror) {
  // `to` itself gets the default mode of MakeDirs, not that of `from`; modes are carried over only
  // for the entries below.
  if (!MakeDirs(to)) return false;
  return CopyEntries(from, to, mirror);
}

std::string ExistingDir(const std::string& path, const char* what) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) {
    Fail(std::string(what) + " " + path);
    return "";
  }
  if (!IsDir(resolved)) {
    // The stat inside IsDir succeeds on a regular file and sets no errno, so the reason Fail
    // prints has to be supplied here.
    errno = ENOTDIR;
    Fail(std::string(what) + " " + path);
    return "";
  }
  return resolved;
}

}  // namespace sandbox
