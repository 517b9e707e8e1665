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

void SetStateDir(const std::string& dir) { StateDirSetting() = dir; }
const std::string& GetStateDir() { return StateDirSetting(); }

}  // namespace VELD

namespace veldwebapi {

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

std::string RandomHex(size_t bytes) {
  std::unique_ptr<unsigned char[]> buf(new unsigned char[bytes]);
  size_t got = 0;
  while (got < bytes) {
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

bool MakeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return false;
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return false;
  }
  struct stat st;
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool WriteFileAtomic(const std::string& path, const std::string& content, mode_t mode) {
  std::string temp = path + ".tmp." + std::to_string(getpid()) + "." + RandomHex(4);
  UniqueFd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (fd.Get() < 0) return false;
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = write(fd.Get(), content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      unlink(temp.c_str());
      return false;
    }
    done += static_cast<size_t>(n);
  }
  if (fsync(fd.Get()) != 0 || close(fd.Release()) != 0 || rename(temp.c_str(), path.c_str()) != 0) {
    int saved = errno;
    unlink(temp.c_str());
    errno = saved;
    return false;
  }
  return true;
}

bool ReadWholeFile(const std::string& path, std::string* out) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) return false;
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd.Get(), buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  out->swap(data);
  return true;
}

std::string JsonToText(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

bool ParseJsonText(const std::string& text, Json::Value* out) {
  Json::CharReaderBuilder builder;
  builder["failIfExtra"] = true;
  builder["allowComments"] = false;
  builder["allowSpecialFloats"] = false;
  builder["rejectDupKeys"] = true;
  builder["stackLimit"] = 100;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  Json::Value value;
  try {
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) return false;
  } catch (const std::exception&) {
    return false;
  }
  *out = value;
  return true;
}

std::string TasksDir() { return VELD::GetStateDir() + "/tasks"; }
std::string KeysDir() { return VELD::GetStateDir() + "/keys"; }
std::string UploadsDir() { return VELD::GetStateDir() + "/uploads"; }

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
