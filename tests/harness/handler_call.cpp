// Calling a module handler in this process, as the host would.
#include <unistd.h>
#include <veld/sys.h>

#include "harness.h"

namespace veldtest {

std::unique_ptr<HandlerResult> CallHandler(VELD::APIHandler handler, const Json::Value& params,
                                           const VELD::RequestContext& context) {
  std::unique_ptr<HandlerResult> result(new HandlerResult);
  VELD::APIRequest request(params, context);
  try {
    handler(&request, &result->response);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "the handler let an exception escape: " << e.what();
  } catch (...) {
    ADD_FAILURE() << "the handler let an exception escape";
  }
  result->answer = result->response.ToJson();
  return result;
}

}  // namespace veldtest
