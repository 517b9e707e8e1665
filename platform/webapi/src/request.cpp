// APIRequest: parameters, typed readers, UI language and upload checks.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>

#include "internal.h"
#include "veld/webapi.h"

namespace VELD {
namespace {

const char kDefaultLanguage[] = "enu";

bool IsLanguageCode(const std::string& code) {
  if (code.size() < 2 || code.size() > 8) return false;
  for (char c : code) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// The resolved form of `path`, or "" when it does not resolve.
std::string Resolve(const std::string& path) {
  char buf[PATH_MAX];
  if (path.empty() || realpath(path.c_str(), buf) == nullptr) return "";
  return buf;
}

// Reads `name` for a GetAndCheck* call: valid when present, accepted by
// `isType` and by the validator.
template <typename T, typename IsType, typename Convert>
APIParameter<T> Check(const Json::Value& params, const std::string& name, ParamValidator validator,
                      IsType isType, Convert convert) {
  if (!params.isMember(name)) return APIParameter<T>();
  const Json::Value& value = params[name];
  if (!isType(value)) return APIParameter<T>();
  if (validator != nullptr && !validator(value)) return APIParameter<T>();
  return APIParameter<T>(true, convert(value));
}

}  // namespace

APIRequest::APIRequest() : params_(Json::objectValue), texts_(Json::objectValue) {}

APIRequest::APIRequest(const Json::Value& params, const RequestContext& context)
    : APIRequest(params, context, Json::Value(Json::objectValue)) {}

APIRequest::APIRequest(const Json::Value& params, const RequestContext& context,
                       const Json::Value& texts)
    : params_(params.isObject() ? params : Json::Value(Json::objectValue)),
      texts_(texts.isObject() ? texts : Json::Value(Json::objectValue)),
      context_(context) {}

Json::Value APIRequest::GetParam(const std::string& name, const Json::Value& dflt) const {
  if (name.empty()) return params_;
  if (!params_.isMember(name)) return dflt;
  return params_[name];
}

bool APIRequest::HasParam(const std::string& name) const { return params_.isMember(name); }

std::string APIRequest::GetParamText(const std::string& name) const {
  if (!params_.isMember(name)) return "";
  const Json::Value& value = params_[name];
  // A null carries no value of its own: like an empty form field it reads
  // as "", never as the four letters the client wrote.
  if (!value.isString() && !value.isNull() && texts_.isMember(name) && texts_[name].isString()) {
    return texts_[name].asString();
  }
  return WebAPIUtil::ValueToText(value);
}

Json::Value APIRequest::GetParamTexts() const {
  Json::Value texts(Json::objectValue);
  for (const std::string& name : params_.getMemberNames()) texts[name] = GetParamText(name);
  return texts;
}

// A required parameter that is absent is simply invalid: Get gives the
// default, the caller decides what to answer.
APIParameter<bool> APIRequest::GetAndCheckBool(const std::string& name, int /*necessity*/,
                                               ParamValidator validator) const {
  return Check<bool>(
      params_, name, validator, [](const Json::Value& v) { return v.isBool(); },
      [](const Json::Value& v) { return v.asBool(); });
}

APIParameter<int> APIRequest::GetAndCheckInt(const std::string& name, int /*necessity*/,
                                             ParamValidator validator) const {
  return Check<int>(
      params_, name, validator,
      [](const Json::Value& v) {
        return (v.type() == Json::intValue || v.type() == Json::uintValue) && v.isInt();
      },
      [](const Json::Value& v) { return v.asInt(); });
}

APIParameter<Json::Value> APIRequest::GetAndCheckArray(const std::string& name, int /*necessity*/,
                                                       ParamValidator validator) const {
  return Check<Json::Value>(
      params_, name, validator, [](const Json::Value& v) { return v.isArray(); },
      [](const Json::Value& v) { return v; });
}

std::string APIRequest::GetUILanguage() const {
  return IsLanguageCode(context_.language) ? context_.language : kDefaultLanguage;
}

bool APIRequest::IsUploadedFile(const std::string& path) const {
  std::string resolved = Resolve(path);
  if (resolved.empty()) return false;
  std::string area = Resolve(veldwebapi::UploadsDir());
  if (area.empty() || resolved.compare(0, area.size() + 1, area + "/") != 0) return false;
  struct stat st;
  if (lstat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  for (const std::string& stored : context_.uploadedFiles) {
    if (Resolve(stored) != resolved) continue;
    // The handler asked for this file by name: it uses it.
    if (std::find(claimedUploads_.begin(), claimedUploads_.end(), stored) ==
        claimedUploads_.end()) {
      claimedUploads_.push_back(stored);
    }
    return true;
  }
  return false;
}

void APIRequest::RemoveParam(const std::string& name) {
  params_.removeMember(name);
  texts_.removeMember(name);
}

}  // namespace VELD
