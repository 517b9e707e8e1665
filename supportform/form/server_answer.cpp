/*
 * Parses the answers of remote servers and turns a support request's answer into a return code, a
 * message and a noted cause. An exception from the parser counts as text that does not parse, so
 * callers have one failure to handle. Every failed verdict is logged and noted before -1 is
 * returned.
 */
#include "form/server_answer.h"

#include <json/json.h>

#include <exception>

#include "form/json_text.h"
#include "form/secret_text.h"
#include "module/SupportForm.h"
#include "module/outcomes/failure_cause.h"
#include "module/sf_log.h"

namespace supportform::form {

namespace {

// The i18n key of the error-code map for a server's "code" member.
std::string ErrorKeyForCode(const Json::Value& code) {
  // asInt throws on a string or a number outside int's range, so such codes take the fallback
  // first.
  if (!code.isConvertibleTo(Json::intValue)) return gErrorCodeMap[0].szKey;
  int value = code.asInt();
  // Entry 0 is the fallback, so the search starts at 1; it ends at the entry with code -1, which
  // itself cannot be matched.
  for (int i = 1; gErrorCodeMap[i].code != -1; ++i)
    if (gErrorCodeMap[i].code == value) return gErrorCodeMap[i].szKey;
  return gErrorCodeMap[0].szKey;
}

Json::Value StatusDetails(long httpStatus) {
  Json::Value details(Json::objectValue);
  details["http_status"] = static_cast<Json::Int>(httpStatus);
  return details;
}

}  // namespace

bool ReadServerAnswer(const std::string& text, Json::Value& answer) {
  try {
    Json::Reader reader;
    return reader.parse(text, answer);
  } catch (const std::exception&) {
    return false;  // nested deeper than the reader allows
  }
}

int JudgeServerAnswer(const std::string& text, const std::string& password, std::string& message,
                      long httpStatus) {
  Json::Value answer;
  if (!ReadServerAnswer(text, answer)) {
    SF_LOG("failed to parse server resp: %s", LoggableServerText(text, password).c_str());
    outcomes::NoteCause("server_answer", StatusDetails(httpStatus));
    return -1;
  }
  if (answer.isObject() && answer.isMember("success") && answer["success"].isBool() &&
      answer["success"].asBool()) {
    message = MemberText(answer, "message");
    return 0;
  }
  SF_LOG("failed to send form server resp: %s", LoggableServerText(text, password).c_str());
  Json::Value details = StatusDetails(httpStatus);
  // Null stays in the cause when the server sent no code or one that does not convert to int.
  details["code"] = Json::Value();
  if (answer.isObject() && answer.isMember("code")) {
    message = ErrorKeyForCode(answer["code"]);
    if (answer["code"].isConvertibleTo(Json::intValue)) details["code"] = answer["code"].asInt();
  }
  outcomes::NoteCause("server_refused", details);
  return -1;
}

}  // namespace supportform::form
