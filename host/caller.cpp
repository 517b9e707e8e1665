/*
 * Works out who is calling from a request's headers, and falls back to the access key in the query
 * only when the headers name nobody. QueryFields runs first, since the key check looks its fields
 * up in a RawRequest.
 */
#include "caller.h"

#include "veld/webapi.h"

namespace veldhost {
namespace {

// The user of a tid that allows exactly the api and method it came with.
bool CallerFromKey(const HostContext& host, const RawRequest& query, Caller* caller) {
  std::string tid, api, method, user;
  // On any failure *caller stays untouched.
  if (!TextField(query, "tid", &tid) || !TextField(query, "api", &api) ||
      !TextField(query, "method", &method) || !VELD::AuthKeyAllows(tid, api, method, &user)) {
    return false;
  }
  caller->user = user;
  caller->groups = GroupsOf(user, host.adminUser);
  caller->language.clear();
  // Keeps ServeEntry from asking a keyed POST for proof that it came from the page.
  caller->bySession = false;
  return true;
}

}  // namespace

RawRequest QueryFields(const httplib::Params& params) {
  RawRequest query;
  for (const auto& param : params) query.Add(param.first, param.second);
  return query;
}

bool CallerFromHead(const HostContext& host, const std::string& authorization,
                    const std::string& cookie, const RawRequest& query, Caller* caller) {
  return host.access.FromHeaders(authorization, cookie, caller) ||
         CallerFromKey(host, query, caller);
}

}  // namespace veldhost
