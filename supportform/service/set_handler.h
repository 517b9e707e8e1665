// The frame the service's set handlers share.
#ifndef SERVICE_SET_HANDLER_H_
#define SERVICE_SET_HANDLER_H_

#include <json/json.h>
#include <veld/webapi.h>

#include "module/SupportForm.h"
#include "module/frame/handler_frame.h"
#include "module/sf_log.h"

namespace supportform::service {

// Runs `body(request, response)`, which answers. A missing request or
// response is logged as "bad parameter" and nothing is answered. jsoncpp can
// throw: an exception escaping `body` is answered SF_ERR_FAILED unless `body`
// had answered already, so none leaves the handler.
template <typename Body>
void RunSetHandler(VELD::APIRequest* request, VELD::APIResponse* response, const Body& body) {
  if (request == NULL || response == NULL) {
    SF_LOG("bad parameter");
    return;
  }
  RunHandlerFrame([&] { body(*request, *response); },
                  [&](const char*) { AnswerErrorIfUnanswered(*response, SF_ERR_FAILED); });
}

}  // namespace supportform::service

#endif  // SERVICE_SET_HANDLER_H_
