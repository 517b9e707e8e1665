// Logging in and out in a browser.
//
// GET /login: the login page. The login address carries a one-time code
// (`/login#code=CODE`, or `?code=CODE`); the page's script takes it out of
// the address and POSTs it to /login, which uses the code up and answers
// with the session cookie. A code that was used once, or that leaked
// through the browser's history, logs nobody in again.
//
// POST /webapi/logout ends the caller's session.
#include <syslog.h>

#include "api_rules.h"
#include "host_context.h"

namespace veldhost {
namespace {

// No inline script: the page's own script file does the exchange.
const char kLoginPage[] =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\">\n"
    "<head>\n"
    "  <meta charset=\"utf-8\">\n"
    "  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "  <meta name=\"referrer\" content=\"no-referrer\">\n"
    "  <title>Support Center</title>\n"
    "  <link rel=\"icon\" href=\"data:,\">\n"
    "  <link rel=\"stylesheet\" href=\"/css/style.css\">\n"
    "  <script type=\"module\" src=\"/js/login.js\"></script>\n"
    "</head>\n"
    "<body>\n"
    "  <main class=\"login-prompt\" aria-labelledby=\"login-title\">\n"
    "    <h1 id=\"login-title\">Support Center</h1>\n"
    "    <p id=\"login-status\" role=\"status\">Logging in…</p>\n"
    "    <noscript><p>Logging in needs JavaScript.</p></noscript>\n"
    "  </main>\n"
    "</body>\n"
    "</html>\n";

void AnswerText(httplib::Response& res, int status, const char* text) {
  res.status = status;
  res.set_content(text, "text/plain; charset=utf-8");
}

std::string CookieHeader(const httplib::Request& req, const std::string& value, int maxAge) {
  return std::string(kSessionCookie) + "=" + value + "; HttpOnly; SameSite=Strict; Path=/; " +
         "Max-Age=" + std::to_string(maxAge) + (CameOverHttps(req) ? "; Secure" : "");
}

// A form field of a small form-encoded body.
std::string BodyField(const httplib::Request& req, const char* name) {
  httplib::Params fields;
  httplib::detail::parse_query_text(req.body, fields);
  auto found = fields.find(name);
  return found == fields.end() ? "" : found->second;
}

}  // namespace

void ServeLoginPage(const httplib::Request&, httplib::Response& res) {
  res.set_header("Cache-Control", "no-store");
  res.set_content(kLoginPage, "text/html; charset=utf-8");
}

void ServeLogin(const HostContext& host, const httplib::Request& req, httplib::Response& res) {
  res.set_header("Cache-Control", "no-store");
  if (!IsSameOrigin(req) || !ComesFromThePage(req)) {
    syslog(LOG_NOTICE, "veld-webapid: login refused from %s: not sent by the login page",
           req.remote_addr.c_str());
    AnswerText(res, 403, "login refused: not sent by the login page\n");
    return;
  }
  if (!host.access.UseLoginCode(BodyField(req, "code"))) {
    syslog(LOG_NOTICE, "veld-webapid: login refused from %s: unknown, used or expired code",
           req.remote_addr.c_str());
    AnswerText(res, 403, "login refused: the code is unknown, used or expired\n");
    return;
  }
  std::string language = BodyField(req, "lang");
  if (!IsLanguageCode(language)) language = "enu";
  std::string session = host.access.CreateSession(language);
  if (session.empty()) {
    syslog(LOG_ERR, "veld-webapid: cannot store a session: %m");
    AnswerText(res, 500, "login failed: no session could be stored\n");
    return;
  }
  res.set_header("Set-Cookie", CookieHeader(req, session, kSessionLifetimeSeconds));
  res.status = 204;
}

void ServeLogout(const HostContext& host, const httplib::Request& req, httplib::Response& res) {
  res.set_header("Cache-Control", "no-store");
  if (!IsSameOrigin(req) || !ComesFromThePage(req)) {
    AnswerText(res, 403, "logout refused: not sent by the page\n");
    return;
  }
  host.access.EndSession(CookieValue(req.get_header_value("Cookie"), kSessionCookie));
  res.set_header("Set-Cookie", CookieHeader(req, "", 0));
  res.status = 204;
}

}  // namespace veldhost
