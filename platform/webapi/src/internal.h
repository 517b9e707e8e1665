// Helpers shared by the units of libveldwebapi and by the host, which is
// built with this folder on its include path (not part of the public API).
#ifndef VELD_WEBAPI_INTERNAL_H_
#define VELD_WEBAPI_INTERNAL_H_

#include <json/json.h>
#include <sys/types.h>

#include <string>

#include "veld/os/fd.h"
#include "veld/os/file_io.h"
#include "veld/webapi.h"

namespace veldwebapi {

using veldos::UniqueFd;

// `bytes` random bytes from the kernel as lowercase hex; "" on failure.
std::string RandomHex(size_t bytes);

// The OS library's file calls with the framework's defaults: state files
// are written durably (file and directory synced) and read up to the small
// file cap.
using veldos::MakeDirs;
inline veldos::Status WriteFileAtomic(const std::string& path, const std::string& content,
                                      mode_t mode) {
  veldos::AtomicWrite how;
  how.mode = mode;
  return veldos::WriteFileAtomic(path, content, how);
}
inline veldos::Status ReadWholeFile(const std::string& path, std::string* out) {
  return veldos::ReadFile(path.c_str(), out, veldos::kSmallFileMax);
}

// Compact JSON text (read back with WebAPIUtil::ParseStrictJson).
std::string JsonToText(const Json::Value& value);

// Directories below the state directory.
std::string TasksDir();
std::string KeysDir();
std::string UploadsDir();

// The request whose handler this thread runs (APIRunner::Run), or null.
const VELD::APIRequest*& CurrentRequest();

// True when `text` is 1..maxLength characters of [A-Za-z0-9_-].
bool IsSafeName(const std::string& text, size_t maxLength);

}  // namespace veldwebapi

#endif  // VELD_WEBAPI_INTERNAL_H_
