// GET/POST /webapi/entry.cgi: parameters, logins and rights, uploads,
// dispatch to the registered handler and the answer.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <map>
#include <vector>

#include "api_rules.h"
#include "body_file.h"
#include "caller.h"
#include "host_context.h"
#include "http_sink.h"
#include "internal.h"
#include "listener.h"
#include "params.h"
#include "process_state.h"
#include "request_body.h"
#include "uploads.h"
#include "veld/webapi.h"

namespace veldhost {
namespace {

void AnswerJson(httplib::Response& res, const Json::Value& answer) {
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  res.set_content(veldwebapi::JsonToText(answer), "application/json; charset=utf-8");
}

}  // namespace

void AnswerError(httplib::Response& res, int code, const Json::Value& data) {
  Json::Value answer(Json::objectValue);
  answer["success"] = false;
  answer["error"]["code"] = code;
  if (!data.isNull()) answer["error"]["data"] = data;
  AnswerJson(res, answer);
}

bool CameOverHttps(const httplib::Request& req) {
  return req.get_header_value("X-Forwarded-Proto") == "https";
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
  // The login is known from the head: a caller without one gets no byte
  // of its body read.
  RawRequest raw = QueryFields(req.params);
  Caller caller;
  if (!CallerFromHead(host, req.get_header_value("Authorization"), req.get_header_value("Cookie"),
                      raw, &caller)) {
    AnswerError(res, VELD::WEBAPI_ERR_NO_LOGIN);
    return;
  }
  // A POST on a session must show that the page itself sent it, before its
  // body is read: a form or script of another page gets nothing stored.
  if (reader != nullptr && caller.bySession && !ComesFromThePage(req)) {
    syslog(LOG_NOTICE, "veld-webapid: refused a POST that did not come from the page itself");
    AnswerError(res, VELD::WEBAPI_ERR_FORBIDDEN);
    return;
  }
  RequestUploads uploads(host.uploadsDir);
  // The front may have read the body whole into a file of its own and name
  // that file instead of passing the bytes.
  FrontBodyFile bodyFile;
  if (reader != nullptr && req.has_header(kBodyFileHeader) &&
      !bodyFile.Open(host.frontBodyDir, req)) {
    AnswerError(res, VELD::WEBAPI_ERR_FORBIDDEN);
    return;
  }
  if (reader != nullptr) {
    BodyPace pace(host.gate.headDeadlineSeconds);
    BodyReading reading;
    reading.raw = &raw;
    reading.pace = &pace;
    httplib::ContentReader fileReader = bodyFile.Reader();
    if (bodyFile.Fd() >= 0) {
      reading.bodyFile = &bodyFile;
      reader = &fileReader;
    }
    bool read = req.is_multipart_form_data() ? ReadMultipart(*reader, &uploads, &reading)
                                             : ReadFormBody(*reader, &reading);
    if (!read && reading.code == kBodyTooSlow) {
      res.status = 408;
      res.set_content("Request Timeout\n", "text/plain; charset=utf-8");
      return;
    }
    if (!read) {
      AnswerError(res, reading.code, reading.data);
      return;
    }
  }

  std::string api, method;
  const std::string* versionText = raw.First("version");
  Json::Value version = versionText ? ParamValue(*versionText) : Json::Value();
  if (!TextField(raw, "api", &api) || !TextField(raw, "method", &method) || !version.isInt()) {
    AnswerError(res, VELD::WEBAPI_ERR_BAD_PARAMETER);
    return;
  }
  VELD::APIHandler handler = nullptr;
  int code = VELD::APIRunner::Find(api, version.asInt(), method, &handler);
  if (code != 0) {
    AnswerError(res, code);
    return;
  }
  if (ChangesState(api, method) && reader == nullptr) {
    syslog(LOG_NOTICE, "veld-webapid: refused %s of %s by GET: it changes the device",
           method.c_str(), api.c_str());
    AnswerError(res, VELD::WEBAPI_ERR_FORBIDDEN);
    return;
  }
  if (IsForAdministratorsOnly(api) && !IsAdministrator(caller)) {
    AnswerError(res, VELD::WEBAPI_ERR_NO_LOGIN);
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

  Json::Value params, texts;
  HandlerParams(raw, &params, &texts);
  VELD::APIRequest request(params, context, texts);
  VELD::APIResponse response;
  HttpDownloadSink sink(&res);
  VELD::SetCurrentDownloadSink(&sink);
  VELD::APIRunner::Run(handler, &request, &response);
  VELD::SetCurrentDownloadSink(nullptr);
  // A task the handler started (the upload's send) owns the request's
  // upload directory now, with whatever the handler placed in it.
  if (request.UploadsTakenOver()) uploads.HandOver(request.ClaimedUploads());
  CheckProcessState();
  if (sink.Sent()) return;
  AnswerJson(res, response.ToJson());
}

}  // namespace veldhost
