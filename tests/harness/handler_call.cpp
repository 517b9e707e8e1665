// Calling a module handler in this process, as the host would.
#include <unistd.h>
#include <veld/sys.h>

#include "harness.h"

namespace veldtest {

std::unique_ptr<HandlerResult> CallHandler(VELD::APIHandler handler, const Json::Value& params,
                                           const VELD::RequestContext& context) {
  std::unique_ptr<HandlerResult> result(new HandlerResult);
  VELD::APIRequest request(params, context);
  // Through the framework's runner, as the host calls it: a background
  // process the handler forks ends there instead of running on in the test.
  // An exception that escapes the handler shows as the framework's 100.
  VELD::APIRunner::Run(handler, &request, &result->response);
  result->answer = result->response.ToJson();
  return result;
}

}  // namespace veldtest
