// APIRunner: the process's registry of API handlers and in-process calls.
#include <syslog.h>

#include <exception>
#include <map>
#include <mutex>
#include <tuple>

#include "internal.h"
#include "registry.h"
#include "veld/webapi.h"

namespace veldwebapi {
namespace {

// Ordered by API, then version, then method, and matched exactly: two versions of one method are
// two entries, and a lookup never falls back to another version.
typedef std::tuple<std::string, int, std::string> Key;

struct Registry {
  std::mutex mutex;
  std::map<Key, VELD::APIHandler> handlers;
  Registry() { handlers[Key(kAuthKeyApi, kAuthKeyVersion, "grant")] = VELD::AuthKeyGrant; }
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;  // lives until exit; no destructor order issue
  return *registry;
}

}  // namespace

// Returns 0 and sets *handler, or returns an error code and leaves *handler alone. The handler is
// copied out under the lock and called after its release, so a running handler may itself call
// Exec or Register without deadlock.
int LookupHandler(const std::string& api, int version, const std::string& method,
                  VELD::APIHandler* handler) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  auto found = registry.handlers.find(Key(api, version, method));
  if (found != registry.handlers.end()) {
    *handler = found->second;
    return 0;
  }
  // The scan only picks the error. With just (A, 1, get) registered, (A, 2, get) gives
  // WEBAPI_ERR_BAD_VERSION, (A, 1, set) gives WEBAPI_ERR_NO_METHOD and a call to B gives
  // WEBAPI_ERR_NO_API.
  bool apiKnown = false, methodKnown = false;
  for (const auto& entry : registry.handlers) {
    if (std::get<0>(entry.first) != api) continue;
    apiKnown = true;
    if (std::get<2>(entry.first) == method) methodKnown = true;
  }
  if (!apiKnown) return VELD::WEBAPI_ERR_NO_API;
  return methodKnown ? VELD::WEBAPI_ERR_BAD_VERSION : VELD::WEBAPI_ERR_NO_METHOD;
}

Json::Value ErrorReply(int code) {
  Json::Value reply(Json::objectValue);
  reply["success"] = false;
  reply["error"]["code"] = code;
  return reply;
}

// The request a handler runs for, for the length of the call.
class CurrentRequestScope {
 public:
  // Keeps the outer request, so that a handler calling Exec gets its own request back once the
  // inner call is over.
  explicit CurrentRequestScope(const VELD::APIRequest* request) : saved_(CurrentRequest()) {
    CurrentRequest() = request;
  }
  ~CurrentRequestScope() { CurrentRequest() = saved_; }
  CurrentRequestScope(const CurrentRequestScope&) = delete;
  CurrentRequestScope& operator=(const CurrentRequestScope&) = delete;

 private:
  const VELD::APIRequest* saved_;
};

void RunHandler(VELD::APIHandler handler, VELD::APIRequest* request, VELD::APIResponse* response) {
  // A task the handler forks (VLIBCProcFork) comes back here when its work
  // is done: it ends, and nothing of the caller's code runs in it.
  const std::string taskBefore = VELD::CurrentTaskId();
  // ForkTask reads the current request for the user and the claimed uploads, so it must be set
  // before the handler starts.
  CurrentRequestScope current(request);
  try {
    handler(request, response);
  } catch (const std::exception& e) {
    syslog(LOG_ERR, "webapi: %s.%s let an exception escape: %s", request->Context().api.c_str(),
           request->Context().method.c_str(), e.what());
    if (!response->IsAnswered()) response->SetError(VELD::WEBAPI_ERR_UNKNOWN);
  } catch (...) {
    syslog(LOG_ERR, "webapi: %s.%s let an exception escape", request->Context().api.c_str(),
           request->Context().method.c_str());
    if (!response->IsAnswered()) response->SetError(VELD::WEBAPI_ERR_UNKNOWN);
  }
  // The id is empty outside a task and ForkTask sets it in the child alone, so a difference marks
  // the forked child. A handler run from within a task without forking sees equal ids and returns
  // normally.
  if (VELD::CurrentTaskId() != taskBefore) VELD::EndTask();
}

VELD::RequestContext ContextForUser(const std::string& user) {
  VELD::RequestContext context;
  context.user = user;
  // Only the administrator account carries the administrators' groups.
  if (user != "admin") context.groups = {"users"};
  return context;
}

}  // namespace veldwebapi

namespace VELD {

// The result says whether a handler ran, not whether it succeeded: a handler that calls SetError
// still gives 0, with success false in the reply.
int APIRunner::Exec(Json::Value& reply, const char* api, int version, const char* method,
                    const Json::Value& params, const char* user) {
  // Comes before the lookup because building a std::string from a null pointer is undefined.
  if (api == nullptr || method == nullptr || user == nullptr) {
    reply = veldwebapi::ErrorReply(WEBAPI_ERR_BAD_PARAMETER);
    return -1;
  }
  APIHandler handler = nullptr;
  int code = veldwebapi::LookupHandler(api, version, method, &handler);
  if (code != 0) {
    reply = veldwebapi::ErrorReply(code);
    return -1;
  }
  RequestContext context = veldwebapi::ContextForUser(user);
  context.api = api;
  context.method = method;
  context.version = version;
  APIRequest request(params, context);
  APIResponse response;
  veldwebapi::RunHandler(handler, &request, &response);
  reply = response.ToJson();
  return 0;
}

// A second registration under the same key replaces the first.
void APIRunner::Register(const std::string& api, int version, const std::string& method,
                         APIHandler handler) {
  veldwebapi::Registry& registry = veldwebapi::TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.handlers[veldwebapi::Key(api, version, method)] = handler;
}

int APIRunner::Find(const std::string& api, int version, const std::string& method,
                    APIHandler* handler) {
  return veldwebapi::LookupHandler(api, version, method, handler);
}

void APIRunner::Run(APIHandler handler, APIRequest* request, APIResponse* response) {
  veldwebapi::RunHandler(handler, request, response);
}

}  // namespace VELD
