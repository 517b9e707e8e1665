// VELDFSMkdirP: creating a directory path without following planted links,
// through the OS library's mkdir -p in its careful form.
#include <errno.h>

#include "internal.h"
#include "veld/os/file_io.h"

extern "C" {

int VELDFSMkdirP(const char* path, int /*reserved*/, int createParents, int uid, int gid,
                 mode_t mode) {
  if (path == nullptr || *path == '\0') return VELD_FAIL(VLIBC_ERR_BAD_PARAMETER);
  veldos::MkdirOptions options;
  options.mode = mode;
  options.flags = veldos::kMkdirExactMode | veldos::kMkdirRefuseUnsafe |
                  (createParents ? veldos::kMkdirParents : 0u);
  options.owner = static_cast<uid_t>(uid);
  options.group = static_cast<gid_t>(gid);
  veldos::Status made = veldos::MakeDirs(path, options);
  switch (made.Errno()) {
    case 0:
      return 0;
    case EINVAL:
      return VELD_FAIL_STATUS(VLIBC_ERR_BAD_PARAMETER, made);
    case ELOOP:
    case EPERM:
      return VELD_FAIL_STATUS(VLIBC_ERR_UNSAFE_PATH, made);
    default:
      return VELD_FAIL_STATUS(VLIBC_ERR_MKDIR, made);
  }
}

}  // extern "C"
