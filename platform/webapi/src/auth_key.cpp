// VELD.API.Auth.Key grant: access keys stored one file per key under
// <state>/keys/, readable by every worker process.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "internal.h"
#include "veld/webapi.h"

namespace VELD {
namespace {

// RandomHex writes two hex digits per byte, so 32 bytes give a 64-character key.
const size_t kKeyBytes = 32;

// Accepts just the form RandomHex produces, 64 characters of 0-9 and a-f. Since '/' and '.' are
// refused, a text from a caller cannot make KeyPath point outside the keys folder.
bool IsKeyText(const std::string& tid) {
  if (tid.size() != kKeyBytes * 2) return false;
  for (char c : tid) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string KeyPath(const std::string& tid) { return veldwebapi::KeysDir() + "/" + tid + ".json"; }

// The grant's parameters: a non-empty API name and a non-empty array of
// non-empty method names.
bool ReadGrant(const APIRequest& request, std::string* api, Json::Value* methods) {
  // A missing parameter comes back as a null value, which fails the isString or isArray test
  // below.
  Json::Value allowApi = request.GetParam("allow_api", Json::Value());
  Json::Value allowMethods = request.GetParam("allow_methods", Json::Value());
  if (!allowApi.isString() || allowApi.asString().empty()) return false;
  if (!allowMethods.isArray() || allowMethods.empty()) return false;
  // The outputs are set after this loop, so a bad method name leaves both untouched.
  for (const Json::Value& method : allowMethods) {
    if (!method.isString() || method.asString().empty()) return false;
  }
  *api = allowApi.asString();
  *methods = allowMethods;
  return true;
}

}  // namespace

void AuthKeyGrant(APIRequest* request, APIResponse* response) {
  std::string api;
  Json::Value methods;
  if (!ReadGrant(*request, &api, &methods)) {
    response->SetError(WEBAPI_ERR_BAD_PARAMETER);
    return;
  }
  std::string tid = veldwebapi::RandomHex(kKeyBytes);
  // An empty tid means no random bytes were had; going on would store the record as ".json".
  if (tid.empty() || !veldwebapi::MakeDirs(veldwebapi::KeysDir(), 0700).Ok()) {
    response->SetError(WEBAPI_ERR_UNKNOWN);
    return;
  }
  Json::Value record(Json::objectValue);
  record["user"] = request->Context().user;
  record["api"] = api;
  record["methods"] = methods;
  record["expires"] = static_cast<Json::Int64>(time(nullptr) + kAccessKeyLifetimeSeconds);
  // The record is on disk before the tid is answered, so a client is not handed a key whose record
  // failed to be stored.
  if (!veldwebapi::WriteFileAtomic(KeyPath(tid), veldwebapi::JsonToText(record), 0600).Ok()) {
    response->SetError(WEBAPI_ERR_UNKNOWN);
    return;
  }
  Json::Value data(Json::objectValue);
  data["tid"] = tid;
  response->SetSuccess(data);
}

bool AuthKeyAllows(const std::string& tid, const std::string& api, const std::string& method,
                   std::string* user) {
  if (!IsKeyText(tid)) return false;
  std::string text;
  Json::Value record;
  if (!veldwebapi::ReadWholeFile(KeyPath(tid), &text).Ok() ||
      !VELD::WebAPIUtil::ParseStrictJson(text, &record) || !record.isObject()) {
    return false;
  }
  const Json::Value& expires = record["expires"];
  // A missing or non-integer expiry counts as expired, and the key file goes too. The end is
  // exclusive: a key with expires 1000 works at 999 and is refused at 1000.
  if (!expires.isIntegral() || expires.asLargestInt() <= static_cast<Json::Int64>(time(nullptr))) {
    unlink(KeyPath(tid).c_str());  // expired keys are of no further use
    return false;
  }
  if (!record["api"].isString() || record["api"].asString() != api) return false;
  if (!record["user"].isString()) return false;
  const Json::Value& methods = record["methods"];
  if (!methods.isArray()) return false;
  for (const Json::Value& allowed : methods) {
    if (allowed.isString() && allowed.asString() == method) {
      // Written on success alone, so a refused call leaves the caller's user as it was.
      if (user != nullptr) *user = record["user"].asString();
      return true;
    }
  }
  return false;
}

}  // namespace VELD
