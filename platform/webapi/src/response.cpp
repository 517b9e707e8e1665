// APIResponse: one answer per plain request.
#include <syslog.h>

#include "veld/webapi.h"

namespace VELD {

APIResponse::APIResponse() {}
APIResponse::~APIResponse() {}

void APIResponse::SetSuccess(const Json::Value& data) {
  ++answerCount_;
  if (answered_ && !AllowsReanswer()) {
    syslog(LOG_ERR, "webapi: handler answered twice; the first answer stands");
    return;
  }
  answered_ = true;
  success_ = true;
  errorCode_ = 0;
  data_ = data;
  errorData_ = Json::Value();
  OnAnswer();
}

void APIResponse::SetError(int code, const Json::Value& data) {
  ++answerCount_;
  if (answered_ && !AllowsReanswer()) {
    syslog(LOG_ERR, "webapi: handler answered twice; the first answer stands");
    return;
  }
  answered_ = true;
  success_ = false;
  errorCode_ = code;
  data_ = Json::Value();
  errorData_ = data;
  OnAnswer();
}

void APIResponse::SetEnableOutput(bool enable) { outputEnabled_ = enable; }

// Only a polling task's response keeps progress.
void APIResponse::SetProgress(const Json::Value&) {}

// An unanswered response reads as the framework's internal error: a handler
// that returns without answering must not look like success.
Json::Value APIResponse::ToJson() const {
  Json::Value out(Json::objectValue);
  out["success"] = answered_ && success_;
  if (answered_ && success_) {
    out["data"] = data_;
    return out;
  }
  Json::Value error(Json::objectValue);
  error["code"] = answered_ ? errorCode_ : static_cast<int>(WEBAPI_ERR_UNKNOWN);
  if (answered_ && !errorData_.isNull()) error["data"] = errorData_;
  out["error"] = error;
  return out;
}

}  // namespace VELD
