// The state directory and the small file helpers every unit uses.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <sstream>

#include "internal.h"
#include "veld/webapi.h"

namespace VELD {
namespace {
std::string& StateDirSetting() {
  static std::string dir = "/run/veld-webapid";
  return dir;
}
}  // namespace

// No lock guards the string, so call this before other threads read it. The directory helpers
// below build their paths on each call and follow a change at once.
void SetStateDir(const std::string& dir) { StateDirSetting() = dir; }
const std::string& GetStateDir() { return StateDirSetting(); }

}  // namespace VELD

namespace veldwebapi {

// Gives two digits per byte, so 16 bytes make 32 characters. For a nonzero count, an empty result
// means the random source failed, which ForkTask checks before it names a task.
std::string RandomHex(size_t bytes) {
  std::unique_ptr<unsigned char[]> buf(new unsigned char[bytes]);
  size_t got = 0;
  while (got < bytes) {
    // getrandom may return fewer bytes than asked, so each round fills the rest of the buffer.
    ssize_t n = getrandom(buf.get() + got, bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return "";
    }
    got += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (size_t i = 0; i < bytes; ++i) {
    out += kHex[buf[i] >> 4];
    out += kHex[buf[i] & 0x0f];
  }
  return out;
}

std::string JsonToText(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

std::string TasksDir() { return VELD::GetStateDir() + "/tasks"; }
std::string KeysDir() { return VELD::GetStateDir() + "/keys"; }
std::string UploadsDir() { return VELD::GetStateDir() + "/uploads"; }

// Without '/' and '.', an accepted name cannot leave the directory it is joined to.
bool IsSafeName(const std::string& text, size_t maxLength) {
  if (text.empty() || text.size() > maxLength) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace veldwebapi
