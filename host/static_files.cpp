// Static files of --web DIR at /, and GET /webapi/notifications.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <veld/os/fd.h>

#include <algorithm>
#include <map>

#include "host_context.h"
#include "http_sink.h"
#include "internal.h"

namespace veldhost {
namespace {

// Answers two kinds of GET: files below the web directory, and the notification list built from
// JSON files. A static request is screened as text, resolved to a real path that must lie under
// the resolved root, then opened and checked again on the descriptor before its type and size go
// to the download sink. The notification handler checks origin and login before it touches the
// disk, then reads, filters and sorts the files anew for each request, so nothing is cached
// between calls.
const size_t kMaxNotificationBytes = 64 * 1024;

std::string ContentType(const std::string& path) {
  static const std::map<std::string, std::string> kTypes = {
      {"html", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"ico", "image/x-icon"},
      {"txt", "text/plain; charset=utf-8"},
      {"woff2", "font/woff2"},
  };
  size_t dot = path.rfind('.');
  size_t slash = path.rfind('/');
  // A dot before the last slash belongs to a directory: "/srv/a.b/readme" has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return "application/octet-stream";
  }
  // The lookup is case-sensitive, so "PNG" gets the generic binary type.
  auto found = kTypes.find(path.substr(dot + 1));
  return found == kTypes.end() ? "application/octet-stream" : found->second;
}

// True when no segment of the request path is "." or ".." and it holds no
// NUL or backslash.
bool IsCleanPath(const std::string& path) {
  // realpath and open take C strings, which a NUL would cut short, so the path checked would not
  // be the path used.
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos ||
      path.find('\\') != std::string::npos) {
    return false;
  }
  size_t pos = 1;
  // The bound includes size() so that a trailing slash yields one last empty segment, which
  // passes. For "/a/.." the segments are "a" and "..", and the second refuses the path.
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    std::string segment = path.substr(pos, end - pos);
    if (segment == "." || segment == "..") return false;
    pos = end + 1;
  }
  return true;
}

// Follows symbolic links to an absolute path; empty when the path does not exist or cannot be
// resolved.
std::string Resolve(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

void NotFound(httplib::Response& res) {
  res.status = 404;
  res.set_content("not found\n", "text/plain; charset=utf-8");
}

}  // namespace

void ServeStatic(const HostContext& host, const httplib::Request& req, httplib::Response& res) {
  if (host.webDir.empty() || !IsCleanPath(req.path)) return NotFound(res);
  std::string relative = req.path;
  if (relative.back() == '/') relative += "index.html";
  std::string root = Resolve(host.webDir);
  std::string file = Resolve(host.webDir + relative);
  // Catches links that lead out of the folder, which the textual check cannot see. The added slash
  // keeps root "/srv/web" from matching "/srv/web2/x". An unresolved file is empty and fails here
  // too.
  if (root.empty() || file.compare(0, root.size() + 1, root + "/") != 0) return NotFound(res);
  // Non-blocking: opening a FIFO placed under the folder must not hang the
  // worker; only regular files are served.
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat st;
  if (fd < 0) return NotFound(res);
  // Checked on the open descriptor, so type and size are those of the file being sent. A directory
  // asked for without its trailing slash ends here as 404.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return NotFound(res);
  }
  HttpDownloadSink sink(&res);
  sink.SetHeader("Content-Type", ContentType(file));
  sink.SetHeader("X-Content-Type-Options", "nosniff");
  sink.SendFile(fd, static_cast<unsigned long long>(st.st_size));
}

void ServeNotifications(const HostContext& host, const httplib::Request& req,
                        httplib::Response& res) {
  Caller caller;
  if (!IsSameOrigin(req)) return AnswerError(res, VELD::WEBAPI_ERR_FORBIDDEN);
  if (!host.access.FromHeaders(req.get_header_value("Authorization"),
                               req.get_header_value("Cookie"), &caller)) {
    return AnswerError(res, VELD::WEBAPI_ERR_NO_LOGIN);
  }
  std::vector<std::string> names;
  for (const std::string& name : veldos::EntryNames(host.notificationsDir)) {
    // Longer than five characters, so a file named just ".json" cannot give an empty id.
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0) names.push_back(name);
  }
  // Sets the file-name order that the stable sort below keeps for equal times.
  std::sort(names.begin(), names.end());
  std::vector<Json::Value> items;
  for (const std::string& name : names) {
    std::string text;
    Json::Value item;
    struct stat st;
    std::string path = host.notificationsDir + "/" + name;
    // lstat does not follow links, so a symbolic link is skipped like any other non-regular file;
    // the size is checked before anything is read.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<size_t>(st.st_size) > kMaxNotificationBytes) {
      continue;
    }
    if (!veldwebapi::ReadWholeFile(path, &text).Ok() ||
        !VELD::WebAPIUtil::ParseStrictJson(text, &item) || !item.isObject()) {
      continue;
    }
    // The id comes from the file name, "a.json" giving "a", and replaces an "id" in the file.
    item["id"] = name.substr(0, name.size() - 5);
    items.push_back(item);
  }
  // Oldest first by a numeric "time"; others keep their file-name order.
  auto timeOf = [](const Json::Value& item) {
    // A missing or non-numeric time counts as 0, which puts the item ahead of those with positive
    // times.
    return item["time"].isNumeric() ? item["time"].asDouble() : 0.0;
  };
  std::stable_sort(items.begin(), items.end(), [&](const Json::Value& a, const Json::Value& b) {
    return timeOf(a) < timeOf(b);
  });
  Json::Value answer(Json::objectValue);
  answer["success"] = true;
  // Set explicitly so that an empty list is sent as [] and not left out.
  answer["data"]["notifications"] = Json::Value(Json::arrayValue);
  for (const Json::Value& item : items) answer["data"]["notifications"].append(item);
  res.set_header("Cache-Control", "no-store");
  res.set_content(veldwebapi::JsonToText(answer), "application/json; charset=utf-8");
}

}  // namespace veldhost
