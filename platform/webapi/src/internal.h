// Helpers shared by the units of libveldwebapi and by the host, which is
// built with this folder on its include path (not part of the public API).
#ifndef VELD_WEBAPI_INTERNAL_H_
#define VELD_WEBAPI_INTERNAL_H_

#include <json/json.h>
#include <sys/types.h>

#include <string>

namespace veldwebapi {

// Owns one descriptor; closes it when it goes.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int Get() const { return fd_; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1);

 private:
  int fd_;
};

// `bytes` random bytes from the kernel as lowercase hex; "" on failure.
std::string RandomHex(size_t bytes);

// Creates `dir` and its missing parents with `mode` (existing ones are kept
// as they are). False on failure, errno set.
bool MakeDirs(const std::string& dir, mode_t mode);

// Writes `content` to `path` atomically (temporary file in the same
// directory, fsync, rename). False on failure; the old file stays intact.
bool WriteFileAtomic(const std::string& path, const std::string& content, mode_t mode);
// The whole file into *out. False when it cannot be read.
bool ReadWholeFile(const std::string& path, std::string* out);

// Compact JSON text, and strict JSON parsing (one value and nothing after
// it, no comments, no duplicate keys) that never throws.
std::string JsonToText(const Json::Value& value);
bool ParseJsonText(const std::string& text, Json::Value* out);

// Directories below the state directory.
std::string TasksDir();
std::string KeysDir();
std::string UploadsDir();

// True when `text` is 1..maxLength characters of [A-Za-z0-9_-].
bool IsSafeName(const std::string& text, size_t maxLength);

}  // namespace veldwebapi

#endif  // VELD_WEBAPI_INTERNAL_H_
