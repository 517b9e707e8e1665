// Whether the support server and the account service answer, asked before
// a send so that the page can warn; and the cause of a transfer that got no
// answer, for the send itself.
#ifndef SF_SERVICE_PROBE_H_
#define SF_SERVICE_PROBE_H_

#include <json/json.h>

#include <string>

namespace supportform::outcomes {

// 0 and the value in `out` when key `key` of the module's settings file
// holds a non-empty value; -1 (out unchanged) otherwise.
int ReadModuleSetting(const char* key, std::string& out);

// The base URL the support server is reached at: the account library's
// configured one, else the module setting kDefaultAccountUrlKey; "" when
// neither is set.
std::string SupportServerBaseUrl();

// {"support_server": PROBE, "account_service": PROBE}, each
//   {"url": URL or "", "answers": BOOL, "http_status": N (0: none),
//    "cause": a failure cause (failure_cause.h) or null}
// The two are asked at once, each with a TLS handshake and one HEAD request
// bounded by kProbeConnectMillis and kProbeTotalMillis. "answers" means an
// HTTP answer came, whatever its status.
Json::Value ProbeServices();

// The cause of a transfer that got no answer: {"kind": "connection",
// "tls": true for a handshake or certificate failure, "detail": libcurl's
// text}. `code` is libcurl's CURLcode.
Json::Value TransferCause(int code);

}  // namespace supportform::outcomes

#endif  // SF_SERVICE_PROBE_H_
