// GET /login?token=TOKEN[&lang=CODE]: exchanges the access token for a
// session cookie and sends the browser to the page.
#include <syslog.h>

#include "host_context.h"

namespace veldhost {

void ServeLogin(const HostContext& host, const httplib::Request& req, httplib::Response& res) {
  res.set_header("Cache-Control", "no-store");
  if (!host.access.IsToken(req.get_param_value("token"))) {
    syslog(LOG_NOTICE, "veld-webapid: login refused from %s", req.remote_addr.c_str());
    res.status = 403;
    res.set_content("login refused: the token does not match\n", "text/plain; charset=utf-8");
    return;
  }
  std::string language = req.get_param_value("lang");
  if (!IsLanguageCode(language)) language = "enu";
  std::string session = host.access.CreateSession(language);
  if (session.empty()) {
    syslog(LOG_ERR, "veld-webapid: cannot store a session: %m");
    res.status = 500;
    res.set_content("login failed: no session could be stored\n", "text/plain; charset=utf-8");
    return;
  }
  res.set_header("Set-Cookie", std::string(kSessionCookie) + "=" + session +
                                   "; HttpOnly; SameSite=Strict; Path=/; Max-Age=" +
                                   std::to_string(kSessionLifetimeSeconds) +
                                   (CameOverHttps(req) ? "; Secure" : ""));
  res.set_redirect("/", 302);
}

}  // namespace veldhost
