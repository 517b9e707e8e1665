// VELDFSMkdirP: creating a directory path without following planted links.
//
// The path is walked one component at a time with openat(O_NOFOLLOW |
// O_DIRECTORY) from the directory opened before, so a component swapped for
// a link between the check and the use is refused rather than followed.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal.h"

namespace veldsys {
namespace {

std::vector<std::string> Components(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

// A directory someone else could have planted or could change under us.
// `owner` (-1: none) is the user the caller hands new directories to.
bool IsUnsafe(const struct stat& st, int owner) {
  bool trustedOwner = st.st_uid == 0 || st.st_uid == geteuid() || st.st_uid == getuid() ||
                      (owner != -1 && st.st_uid == static_cast<uid_t>(owner));
  bool openToOthers = (st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0;
  return !trustedOwner || openToOthers;
}

int OpenDirNoFollow(int parent, const char* name) {
  return openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace
}  // namespace veldsys

extern "C" {

int VELDFSMkdirP(const char* path, int /*reserved*/, int createParents, int uid, int gid,
                 mode_t mode) {
  if (path == nullptr || *path == '\0') return VELD_FAIL(VLIBC_ERR_BAD_PARAMETER);
  std::string text = path;
  std::vector<std::string> parts = veldsys::Components(text);
  for (const std::string& part : parts) {
    if (part == "..") return VELD_FAIL(VLIBC_ERR_BAD_PARAMETER);
  }
  veldsys::UniqueFd dir(open(text[0] == '/' ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.Valid()) return VELD_FAIL(VLIBC_ERR_MKDIR);
  struct stat st;
  if (fstat(dir.Get(), &st) != 0) return VELD_FAIL(VLIBC_ERR_MKDIR);
  if (veldsys::IsUnsafe(st, uid)) return VELD_FAIL(VLIBC_ERR_UNSAFE_PATH);

  for (size_t i = 0; i < parts.size(); ++i) {
    const char* name = parts[i].c_str();
    bool created = false;
    veldsys::UniqueFd next(veldsys::OpenDirNoFollow(dir.Get(), name));
    if (!next.Valid() && errno == ENOENT) {
      bool last = i + 1 == parts.size();
      if (!last && !createParents) return VELD_FAIL(VLIBC_ERR_MKDIR);
      int rc = mkdirat(dir.Get(), name, mode);
      if (rc != 0 && errno != EEXIST) return VELD_FAIL(VLIBC_ERR_MKDIR);
      created = rc == 0;
      next.Reset(veldsys::OpenDirNoFollow(dir.Get(), name));
    }
    if (!next.Valid()) {
      struct stat lst;
      if (fstatat(dir.Get(), name, &lst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(lst.st_mode)) {
        return VELD_FAIL(VLIBC_ERR_UNSAFE_PATH);
      }
      return VELD_FAIL(VLIBC_ERR_MKDIR);
    }
    if (created) {
      // mkdir applies the umask; the caller asked for exactly `mode`.
      if (fchmod(next.Get(), mode) != 0) return VELD_FAIL(VLIBC_ERR_MKDIR);
      if ((uid != -1 || gid != -1) &&
          fchown(next.Get(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) {
        return VELD_FAIL(VLIBC_ERR_MKDIR);
      }
    } else {
      if (fstat(next.Get(), &st) != 0) return VELD_FAIL(VLIBC_ERR_MKDIR);
      if (veldsys::IsUnsafe(st, uid)) return VELD_FAIL(VLIBC_ERR_UNSAFE_PATH);
    }
    dir = std::move(next);
  }
  return 0;
}

}  // extern "C"
