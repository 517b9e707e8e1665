// The support requests sent from this device, one record each:
//   {"id", "user", "time", "subject", "logs": BOOL, "file": NAME or "",
//    "form": {FIELD: TEXT...}, "outcome": "sending" | "sent" | "failed",
//    "reference": the support server's message (its reference for the
//    request) or "", "cause": a failure cause (failure_cause.h) or null,
//    "finished": TIME or null}
// "form" keeps what the page needs to fill the form again (the fields
// kFormFields names); nothing of an account password, an access key or a
// request token is ever written.
#ifndef SF_REQUEST_HISTORY_H_
#define SF_REQUEST_HISTORY_H_

#include <json/json.h>

#include <string>

namespace supportform::outcomes {

// Records a request `user` is sending now (outcome "sending"). `params` are
// the request's parameters; `logs` and `fileName` say what goes with it.
// Returns the record's id, or "" when it could not be written (logged; the
// send goes on without a record).
std::string OpenRequestRecord(const std::string& user, const Json::Value& params, bool logs,
                              const std::string& fileName);

// Marks the request `id` sent (with the server's message as its reference)
// or failed (with `cause`). An empty id is ignored.
void CloseRequestRecord(const std::string& id, bool sent, const std::string& reference,
                        const Json::Value& cause);

// The records of `user`, newest first.
Json::Value RequestRecordsOf(const std::string& user);

}  // namespace supportform::outcomes

#endif  // SF_REQUEST_HISTORY_H_
