// Why a collect, a preview or a send failed, as the page shows it: a cause
// and the next step, in the page's language. A cause is a JSON object whose
// "kind" names the step that failed, with what that step knows:
//   {"kind": "no_space", "needed": BYTES, "bases": [{"path", "free"}...]}
//   {"kind": "work_area", "path": DIR}           a work directory not made
//   {"kind": "collector", "program": PATH, "package": ID}  ("" for the
//                                                system's own collector)
//   {"kind": "performance"}                      the disk timing failed
//   {"kind": "masking", "detail": TEXT}          the file and what went wrong
//   {"kind": "compress"}                         zip failed
//   {"kind": "busy", "slots": N}                 N bundles were being built
//   {"kind": "not_configured", "what": "server" | "form_key"}
//   {"kind": "connection", "tls": BOOL, "detail": TEXT}  no answer came
//   {"kind": "server_refused", "http_status": N, "code": CODE or null}
//   {"kind": "server_answer", "http_status": N}  an answer that is no JSON
//   {"kind": "account", "error": 4701 | 4702 | 4703}
//   {"kind": "internal"}                         nothing more is known
// The failing step notes its cause beside the line it logs; the log lines
// stay as they are.
#ifndef SF_FAILURE_CAUSE_H_
#define SF_FAILURE_CAUSE_H_

#include <json/json.h>

namespace supportform::outcomes {

// Collects the cause of one build or send (a polling task or a background
// send, each on a thread of its own). The first cause noted wins: the step
// that failed notes it before its callers fail in turn. Scopes do not nest.
class CauseScope {
 public:
  CauseScope();
  ~CauseScope();
  CauseScope(const CauseScope&) = delete;
  CauseScope& operator=(const CauseScope&) = delete;

  // The noted cause; {"kind": "internal"} when no step noted one.
  Json::Value Cause() const;
};

// Notes {"kind": kind} with the members of `details`; ignored outside a
// scope and once a cause is noted.
void NoteCause(const char* kind, const Json::Value& details = Json::Value(Json::objectValue));

}  // namespace supportform::outcomes

#endif  // SF_FAILURE_CAUSE_H_
