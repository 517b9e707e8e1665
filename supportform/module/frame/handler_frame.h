// The one frame the handlers of both modules run their bodies in: nothing
// escapes a handler. Each handler keeps its own answer for a failure.
#ifndef SUPPORTFORM_HANDLER_FRAME_H_
#define SUPPORTFORM_HANDLER_FRAME_H_

#include <veld/webapi.h>

#include <exception>

namespace supportform {

// Runs `body()`. When an exception escapes it, `onFailure(what)` logs and
// answers what the handler answers on failure; `what` is the exception's
// text ("unknown exception" for one that is not a std::exception).
template <typename Body, typename OnFailure>
void RunHandlerFrame(const Body& body, const OnFailure& onFailure) {
  try {
    body();
  } catch (const std::exception& e) {
    onFailure(e.what());
  } catch (...) {
    onFailure("unknown exception");
  }
}

// The usual failure answer: `code`, unless the body had answered already.
inline void AnswerErrorIfUnanswered(VELD::APIResponse& response, int code) {
  if (!response.IsAnswered()) response.SetError(code);
}

}  // namespace supportform

#endif  // SUPPORTFORM_HANDLER_FRAME_H_
