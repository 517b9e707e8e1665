// GET/POST /webapi/entry.cgi: parameters, logins and rights, uploads,
// dispatch to the registered handler and the answer.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <veld/sys.h>

#include <map>
#include <vector>

#include "form_text.h"
#include "host_context.h"
#include "http_sink.h"
#include "internal.h"
#include "listener.h"
#include "process_state.h"
#include "uploads.h"
#include "veld/webapi.h"

namespace veldhost {
namespace {

const size_t kMaxFieldBytes = 1 << 20;  // one text field
const size_t kMaxFormBytes = 8 << 20;   // all text fields / a form-encoded body
const size_t kMaxFields = 1000;
const size_t kUploadBufferBytes = 256 * 1024;
const char kTmpSuffix[] = "_tmp";

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Names the host keeps for itself: never handed to a handler.
bool IsHostOwnName(const std::string& name) {
  return name == "api" || name == "version" || name == "method" || name == "token" ||
         name == "_sid" || EndsWith(name, kTmpSuffix);
}

// What a request carried, before it becomes the handler's JSON parameters.
struct RawRequest {
  std::vector<std::pair<std::string, std::string>> fields;  // in arrival order
  std::map<std::string, std::string> fileNames;             // part name -> client file name
  std::map<std::string, std::string> storedPaths;           // part name -> stored path
  size_t fieldBytes = 0;

  const std::string* First(const std::string& name) const {
    for (const auto& field : fields) {
      if (field.first == name) return &field.second;
    }
    return nullptr;
  }
  bool Add(const std::string& name, const std::string& value) {
    fieldBytes += name.size() + value.size();
    if (fields.size() >= kMaxFields || fieldBytes > kMaxFormBytes) return false;
    fields.emplace_back(name, value);
    return true;
  }
};

// A parameter's value: the JSON value it spells, else the text itself.
Json::Value ParamValue(const std::string& text) {
  Json::Value value;
  if (veldwebapi::ParseJsonText(text, &value)) return value;
  return Json::Value(text);
}

// The text of the first field `name` when it spells a string (JSON-quoted
// or plain).
bool TextField(const RawRequest& raw, const char* name, std::string* out) {
  const std::string* text = raw.First(name);
  if (text == nullptr) return false;
  Json::Value value = ParamValue(*text);
  if (!value.isString()) return false;
  *out = value.asString();
  return true;
}

// Who the caller is when no header login holds: the user of a tid that
// allows exactly this api and method.
bool CallerFromTid(const HostContext& host, const RawRequest& raw, Caller* caller) {
  std::string tid, api, method, user;
  if (!TextField(raw, "tid", &tid) || !TextField(raw, "api", &api) ||
      !TextField(raw, "method", &method) || !VELD::AuthKeyAllows(tid, api, method, &user)) {
    return false;
  }
  caller->user = user;
  caller->groups = GroupsOf(user, host.adminUser);
  caller->language.clear();
  return true;
}

bool WriteAll(int fd, const char* data, size_t length, int* code) {
  while (length > 0) {
    ssize_t n = write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      syslog(LOG_ERR, "veld-webapid: cannot write an upload: %m");
      *code = VELD::WEBAPI_ERR_UNKNOWN;
      return false;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Reads a multipart body: text fields into raw, file parts streamed into
// the request's upload directory. A file part is taken only from a caller
// known by then (header login, or a tid field that came before it), so an
// anonymous client cannot fill the disk. *code tells why reading stopped.
bool ReadMultipart(const HostContext& host, const httplib::ContentReader& reader, bool loggedIn,
                   RawRequest* raw, RequestUploads* uploads, int* code) {
  std::string name;
  std::string value;
  bool inFile = false;
  bool skipping = false;
  veldwebapi::UniqueFd file;
  std::vector<char> pending;  // file bytes not yet written: fewer, larger writes
  pending.reserve(kUploadBufferBytes);
  auto flush = [&]() -> bool {
    bool ok = WriteAll(file.Get(), pending.data(), pending.size(), code);
    pending.clear();
    return ok;
  };
  auto finishPart = [&]() -> bool {
    bool ok = true;
    if (inFile) {
      ok = flush() && close(file.Release()) == 0;
    } else if (!name.empty() && !skipping) {
      ok = raw->Add(name, value);
      if (!ok) *code = VELD::WEBAPI_ERR_BAD_PARAMETER;
    }
    name.clear();
    value.clear();
    inFile = false;
    skipping = false;
    return ok;
  };
  bool read = reader(
      [&](const httplib::MultipartFormData& part) {
        if (!finishPart()) return false;
        name = part.name;
        if (part.filename.empty()) return true;
        Caller ignored;
        if (!loggedIn && !CallerFromTid(host, *raw, &ignored)) {
          *code = VELD::WEBAPI_ERR_NO_LOGIN;
          return false;
        }
        if (name.empty() || raw->storedPaths.count(name) != 0) {
          *code = VELD::WEBAPI_ERR_BAD_PARAMETER;
          return false;
        }
        std::string path;
        file.Reset(uploads->CreateFile(&path));
        if (file.Get() < 0) {
          syslog(LOG_ERR, "veld-webapid: cannot store an upload in %s: %m",
                 host.uploadsDir.c_str());
          *code = VELD::WEBAPI_ERR_UNKNOWN;
          return false;
        }
        inFile = true;
        raw->storedPaths[name] = path;
        raw->fileNames[name] = part.filename;
        return true;
      },
      [&](const char* data, size_t length) {
        if (!inFile) {
          if (value.size() + length > kMaxFieldBytes) {
            *code = VELD::WEBAPI_ERR_BAD_PARAMETER;
            return false;
          }
          value.append(data, length);
          return true;
        }
        if (pending.size() + length > kUploadBufferBytes && !flush()) return false;
        if (length >= kUploadBufferBytes) return WriteAll(file.Get(), data, length, code);
        pending.insert(pending.end(), data, data + length);
        return true;
      });
  if (!read) {
    if (*code == 0) *code = VELD::WEBAPI_ERR_BAD_PARAMETER;
    return false;
  }
  return finishPart();
}

// A form-encoded (or empty) body.
bool ReadFormBody(const httplib::ContentReader& reader, RawRequest* raw, int* code) {
  std::string body;
  bool read = reader([&](const char* data, size_t length) {
    if (body.size() + length > kMaxFormBytes) return false;
    body.append(data, length);
    return true;
  });
  if (!read) {
    *code = VELD::WEBAPI_ERR_BAD_PARAMETER;
    return false;
  }
  for (const auto& param : DecodeFormText(body)) {
    if (!raw->Add(param.first, param.second)) {
      *code = VELD::WEBAPI_ERR_BAD_PARAMETER;
      return false;
    }
  }
  return true;
}

// Sockets a handler's background process must not keep: the listening
// socket and this worker's client connection.
void RegisterSocketsForFork(const HostContext& host) {
  VLIBCProcForkCloseOnFork(-1);
  if (host.listenFd >= 0) VLIBCProcForkCloseOnFork(host.listenFd);
  int connection = host.connectionFd >= 0 ? host.connectionFd : FindConnection(host.listenFd);
  if (connection >= 0) VLIBCProcForkCloseOnFork(connection);
}

// The handler's JSON parameters: every field but the host's own names
// (first value of a name wins), then each stored file as X_tmp and its
// client file name as X unless the client sent X.
Json::Value HandlerParams(const RawRequest& raw) {
  Json::Value params(Json::objectValue);
  for (const auto& field : raw.fields) {
    if (IsHostOwnName(field.first) || params.isMember(field.first)) continue;
    params[field.first] = ParamValue(field.second);
  }
  for (const auto& stored : raw.storedPaths) {
    params[stored.first + kTmpSuffix] = stored.second;
    if (!params.isMember(stored.first)) params[stored.first] = raw.fileNames.at(stored.first);
  }
  return params;
}

void AnswerJson(httplib::Response& res, const Json::Value& answer) {
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  res.set_content(veldwebapi::JsonToText(answer), "application/json; charset=utf-8");
}

}  // namespace

void AnswerError(httplib::Response& res, int code) {
  Json::Value answer(Json::objectValue);
  answer["success"] = false;
  answer["error"]["code"] = code;
  AnswerJson(res, answer);
}

bool IsSameOrigin(const httplib::Request& req) {
  std::string hostHeader = req.get_header_value("Host");
  size_t origins = req.get_header_value_count("Origin");
  for (size_t i = 0; i < origins; ++i) {
    std::string origin = req.get_header_value("Origin", i);
    // The scheme is the front's: plain HTTP direct, HTTPS through nginx.
    if (hostHeader.empty() ||
        (origin != "http://" + hostHeader && origin != "https://" + hostHeader)) {
      return false;
    }
  }
  return true;
}

void ServeEntry(const HostContext& host, const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader* reader) {
  if (!IsSameOrigin(req)) {
    AnswerError(res, VELD::WEBAPI_ERR_FORBIDDEN);
    return;
  }
  Caller caller;
  bool loggedIn = host.access.FromHeaders(req.get_header_value("Authorization"),
                                          req.get_header_value("Cookie"), &caller);
  RawRequest raw;
  for (const auto& param : req.params) raw.Add(param.first, param.second);
  RequestUploads uploads(host.uploadsDir);
  int code = 0;
  if (reader != nullptr) {
    bool read = req.is_multipart_form_data()
                    ? ReadMultipart(host, *reader, loggedIn, &raw, &uploads, &code)
                    : ReadFormBody(*reader, &raw, &code);
    if (!read) {
      AnswerError(res, code);
      return;
    }
  }
  if (!loggedIn && !CallerFromTid(host, raw, &caller)) {
    AnswerError(res, VELD::WEBAPI_ERR_NO_LOGIN);
    return;
  }

  std::string api, method;
  const std::string* versionText = raw.First("version");
  Json::Value version = versionText ? ParamValue(*versionText) : Json::Value();
  if (!TextField(raw, "api", &api) || !TextField(raw, "method", &method) || !version.isInt()) {
    AnswerError(res, VELD::WEBAPI_ERR_BAD_PARAMETER);
    return;
  }
  VELD::APIHandler handler = nullptr;
  code = VELD::APIRunner::Find(api, version.asInt(), method, &handler);
  if (code != 0) {
    AnswerError(res, code);
    return;
  }

  VELD::RequestContext context;
  context.user = caller.user;
  context.groups = caller.groups;
  std::string headerLanguage = req.get_header_value("X-Veld-Language");
  context.language = IsLanguageCode(headerLanguage) ? headerLanguage : caller.language;
  // The page takes its own texts from the language its requests run in.
  if (!context.language.empty()) res.set_header("X-Veld-Language", context.language);
  context.api = api;
  context.method = method;
  context.version = version.asInt();
  for (const auto& stored : raw.storedPaths) context.uploadedFiles.push_back(stored.second);

  VELD::APIRequest request(HandlerParams(raw), context);
  VELD::APIResponse response;
  HttpDownloadSink sink(&res);
  RegisterSocketsForFork(host);
  VELD::SetCurrentDownloadSink(&sink);
  VELD::APIRunner::Run(handler, &request, &response);
  VELD::SetCurrentDownloadSink(nullptr);
  // A process the handler forked for background work ends here, silently:
  // the answer is the worker's.
  if (IsBackgroundProcess()) _exit(0);
  RestoreProcessState();
  if (sink.Sent()) return;
  AnswerJson(res, response.ToJson());
}

}  // namespace veldhost
