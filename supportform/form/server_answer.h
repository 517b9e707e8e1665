// The support server's verdict on a support request.
#ifndef SF_SERVER_ANSWER_H_
#define SF_SERVER_ANSWER_H_

#include <json/json.h>

#include <string>

namespace supportform::form {

// Reads an answer of a server outside the device (the support server, the
// account service) as their answers have always been read: comments are
// skipped, text after the first value is ignored and a member named twice
// keeps its last value. Only these peers' answers are read this leniently;
// the system's own texts go through WebAPIUtil::ParseStrictJson. False when
// no JSON value starts the text.
bool ReadServerAnswer(const std::string& text, Json::Value& answer);

// Judges the server's answer `text` (its bytes up to the first NUL, as
// received): 0 when it is a JSON object whose "success" is the boolean true,
// with `message` set to its "message" as text ("" when absent). Otherwise -1
// after logging the answer (with `password` redacted, cut to a readable
// size): "failed to parse server resp: %s" for text that is no JSON, else
// "failed to send form server resp: %s", and when the answer has a "code",
// `message` becomes that code's i18n key from gErrorCodeMap (the map's
// fallback "" for an unknown or non-integer code); otherwise `message` is
// left as it was. A refusal notes its cause (failure_cause.h) with
// `httpStatus`, the answer's HTTP status (0: unknown), which judges nothing.
int JudgeServerAnswer(const std::string& text, const std::string& password, std::string& message,
                      long httpStatus = 0);

}  // namespace supportform::form

#endif  // SF_SERVER_ANSWER_H_
