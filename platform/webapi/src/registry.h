// The handler registry shared by APIRunner and the host's dispatch.
#ifndef VELD_WEBAPI_REGISTRY_H_
#define VELD_WEBAPI_REGISTRY_H_

#include <string>

#include "veld/webapi.h"

namespace veldwebapi {

constexpr const char* kAuthKeyApi = "VELD.API.Auth.Key";
constexpr int kAuthKeyVersion = 7;

// 0 and *handler set when registered; else the framework error that tells
// why (no such API, method or version).
int LookupHandler(const std::string& api, int version, const std::string& method,
                  VELD::APIHandler* handler);
// {"success": false, "error": {"code": code}}
Json::Value ErrorReply(int code);
// Runs a handler; an escaping exception is logged and answered as an
// internal error.
void RunHandler(VELD::APIHandler handler, VELD::APIRequest* request, VELD::APIResponse* response);
// The context of an in-process call on behalf of `user`.
VELD::RequestContext ContextForUser(const std::string& user);

}  // namespace veldwebapi

#endif  // VELD_WEBAPI_REGISTRY_H_
