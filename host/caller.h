// Who is calling, known from a request's head alone: the bearer token or the
// session cookie, else an access key `tid` in the query that allows the
// query's own `api` and `method`. Both the auth check the front asks and
// entry.cgi decide this before they read any body, so a caller without a
// login never gets a body buffered or parsed.
#ifndef VELD_HOST_CALLER_H_
#define VELD_HOST_CALLER_H_

#include <httplib.h>

#include <string>

#include "host_context.h"
#include "params.h"

namespace veldhost {

// The query's fields, in order, as a RawRequest.
RawRequest QueryFields(const httplib::Params& params);

// The caller named by `authorization`, `cookie` and the query's tid.
bool CallerFromHead(const HostContext& host, const std::string& authorization,
                    const std::string& cookie, const RawRequest& query, Caller* caller);

}  // namespace veldhost

#endif  // VELD_HOST_CALLER_H_
