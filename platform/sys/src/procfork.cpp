// VLIBCProcFork: background work forked from a handler, as a task of the
// web-API framework's task runner (detached, a session of its own, none of
// the caller's descriptors). Forked while a handler runs, the task takes
// over the request's uploaded files, and the framework ends it when it
// returns from the handler.
#include <veld/webapi.h>

#include "internal.h"

extern "C" {

pid_t VLIBCProcFork(void) {
  VELD::TaskHandover handover;
  handover.prefix = "procfork";
  handover.takesRequestUploads = true;
  pid_t pid = VELD::ForkTask(handover);
  if (pid < 0) return VELD_FAIL_ON(VLIBC_ERR_FORK, nullptr);
  return pid;
}

int VLIBCProcIsForkedChild(void) { return VELD::InTask() ? 1 : 0; }

}  // extern "C"
