// Small file system and mount operations used while building the device
// root. Each returns false after printing "veld-sandbox: <context>: <errno
// text>" on standard error, so callers only pass the failure up.
#ifndef VELD_SANDBOX_FS_OPS_H_
#define VELD_SANDBOX_FS_OPS_H_

#include <sys/types.h>

#include <string>

namespace sandbox {

// Prints "veld-sandbox: <context>: <strerror(errno)>" and returns false.
bool Fail(const std::string& context);

bool IsDir(const std::string& path);
bool IsRegular(const std::string& path);
bool Exists(const std::string& path);  // lstat succeeds

// mkdir -p; existing directories are fine.
bool MakeDirs(const std::string& path, mode_t mode = 0755);
// Creates an empty file (and its parents) when nothing is at `path` yet, as
// the mount point of a file bind.
bool MakeFile(const std::string& path, mode_t mode = 0644);
bool WriteText(const std::string& path, const std::string& text, mode_t mode = 0644);

bool MountFs(const std::string& type, const std::string& target, unsigned long flags,
             const std::string& data);
// Binds `source` at `target` (recursively, so submounts come along).
bool Bind(const std::string& source, const std::string& target);

// Copies what the directory `from` holds into the directory `to` (created
// when missing): files, directories and symbolic links with their modes; the
// copies belong to the caller. `mirror` is the path in the host's root that
// `to` will cover: directories the host already has there keep the host's
// mode and owner. An entry already at the destination is replaced, except
// that directories merge. Special files are skipped.
bool CopyTree(const std::string& from, const std::string& to, const std::string& mirror);

// Canonical absolute path of an existing directory; "" (after printing why)
// when it is none.
std::string ExistingDir(const std::string& path, const char* what);

}  // namespace sandbox

#endif  // VELD_SANDBOX_FS_OPS_H_
