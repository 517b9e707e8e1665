// What every request handler of the host shares within one worker.
#ifndef VELD_HOST_CONTEXT_H_
#define VELD_HOST_CONTEXT_H_

#include <httplib.h>
#include <json/json.h>

#include <string>

#include "access.h"
#include "request_gate.h"

namespace veldhost {

struct HostContext {
  AccessControl access;
  std::string stateDir;
  std::string uploadsDir;        // <state>/uploads
  std::string notificationsDir;  // <state>/notifications
  std::string webDir;            // "" when no static files are served
  std::string frontBodyDir;      // where the front's read bodies may be taken from ("": nowhere)
  std::string adminUser;
  GateRules gate;
  pid_t masterPid = 0;
  int listenFd = -1;
  int connectionFd = -1;  // the client connection of the request being served
};

// Answers `res` with the framework's JSON form of an error, with `data`
// inside the error when it is not null.
void AnswerError(httplib::Response& res, int code, const Json::Value& data = Json::Value());
// True when the request's Origin header is absent or names this host.
bool IsSameOrigin(const httplib::Request& req);
// True when the browser reached the host over HTTPS through the front, which
// says so in X-Forwarded-Proto (the session cookie is then Secure).
bool CameOverHttps(const httplib::Request& req);

// The routes of the host: entry.cgi, login, the front's auth check,
// notifications, static files.
void ServeEntry(const HostContext& host, const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader* reader);
void ServeLoginPage(const httplib::Request& req, httplib::Response& res);
void ServeLogin(const HostContext& host, const httplib::Request& req, httplib::Response& res);
void ServeLogout(const HostContext& host, const httplib::Request& req, httplib::Response& res);
void ServeAuthCheck(const HostContext& host, const httplib::Request& req, httplib::Response& res);
void ServeNotifications(const HostContext& host, const httplib::Request& req,
                        httplib::Response& res);
void ServeStatic(const HostContext& host, const httplib::Request& req, httplib::Response& res);

}  // namespace veldhost

#endif  // VELD_HOST_CONTEXT_H_
