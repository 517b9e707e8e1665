// GET /auth/check: the front's question whether a request it holds may go
// on, asked before it reads the request's body. The answer comes from the
// head alone (the front passes the original address in X-Original-URI):
// 204 when the session cookie, the bearer token or an access key in the
// original query is valid, 401 otherwise. Nothing is read or logged.
#include "caller.h"
#include "host_context.h"

namespace veldhost {

void ServeAuthCheck(const HostContext& host, const httplib::Request& req, httplib::Response& res) {
  res.set_header("Cache-Control", "no-store");
  std::string uri = req.get_header_value("X-Original-URI");
  size_t question = uri.find('?');
  httplib::Params params;
  if (question != std::string::npos) {
    httplib::detail::parse_query_text(uri.substr(question + 1), params);
  }
  Caller caller;
  res.status = CallerFromHead(host, req.get_header_value("Authorization"),
                              req.get_header_value("Cookie"), QueryFields(params), &caller)
                   ? 204
                   : 401;
}

}  // namespace veldhost
