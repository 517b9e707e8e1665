// Reading JSON members as text without letting jsoncpp throw.
#ifndef SF_JSON_TEXT_H_
#define SF_JSON_TEXT_H_

#include <json/json.h>
#include <veld/webapi.h>

#include <string>

namespace supportform::form {

// The member `name` of `obj` as a form field carries it (string unchanged,
// number in decimal, null ""; arrays and objects as JSON text); "" when
// `obj` is no object or has no such member.
inline std::string MemberText(const Json::Value& obj, const char* name) {
  if (!obj.isObject() || !obj.isMember(name)) return "";
  return VELD::WebAPIUtil::ValueToText(obj[name]);
}

// True when `obj` is an object whose member `name` is a string.
inline bool MemberIsString(const Json::Value& obj, const char* name) {
  return obj.isObject() && obj.isMember(name) && obj[name].isString();
}

// One-line JSON text of any value, for log lines.
inline std::string JsonLine(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

}  // namespace supportform::form

#endif  // SF_JSON_TEXT_H_
