// RunInBackground: work that outlives the request, in a detached process.
#include <syslog.h>
#include <unistd.h>

#include <exception>
#include <vector>

#include "veld/os/process.h"
#include "veld/webapi.h"

namespace VELD {
namespace {

// Holds the pointer, not a copy, so the context passed to SetBackgroundContext must stay alive as
// long as RunInBackground may read it.
const BackgroundContext*& CurrentContext() {
  static const BackgroundContext* context = nullptr;
  return context;
}

// Runs `step`; whatever it throws is logged and goes no further.
void Guarded(const std::function<void()>& step, const char* what) {
  try {
    step();
  } catch (const std::exception& e) {
    syslog(LOG_ERR, "webapi: background %s let an exception escape: %s", what, e.what());
  } catch (...) {
    syslog(LOG_ERR, "webapi: background %s let an exception escape", what);
  }
}

}  // namespace

void SetBackgroundContext(const BackgroundContext* context) { CurrentContext() = context; }

int RunInBackground(const std::function<void()>& work) {
  const BackgroundContext* context = CurrentContext();
  pid_t pid = veldos::Fork(veldos::kForkDetach | veldos::kForkNewSession | veldos::kForkCloseFds |
                               veldos::kForkNullStdio,
                           context != nullptr ? context->keepFds : std::vector<int>());
  if (pid < 0) return -1;
  if (pid > 0) return pid;
  // Only the child gets here. Guarded keeps an exception from unwinding into the child's copy of
  // the caller's stack, and lets the clean-up run even after the work threw.
  Guarded(work, "work");
  if (context != nullptr && context->onExit) Guarded(context->onExit, "clean-up");
  // Ends the child without running the exit handlers or flushing the stdio buffers it inherited
  // from the parent.
  _exit(0);
}

}  // namespace VELD
