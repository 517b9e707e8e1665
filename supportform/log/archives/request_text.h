// Reading a text parameter without letting jsoncpp throw.
#ifndef SF_REQUEST_TEXT_H_
#define SF_REQUEST_TEXT_H_

#include <veld/webapi.h>

#include <string>

namespace supportform::logs {

// The parameter `name` as text, "" when absent. A number or boolean gives
// the text the client wrote; an array, object or null gives "".
inline std::string RequestText(const VELD::APIRequest* request, const char* name) {
  Json::Value value = request->GetParam(name, Json::Value(""));
  if (value.isString() || value.isNumeric() || value.isBool()) return request->GetParamText(name);
  return "";
}

}  // namespace supportform::logs

#endif  // SF_REQUEST_TEXT_H_
