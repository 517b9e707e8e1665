// One worker process: a single-threaded HTTP server on the listening socket
// that the master bound, serving one request at a time.
#ifndef VELD_HOST_WORKER_H_
#define VELD_HOST_WORKER_H_

#include "host_context.h"

namespace veldhost {

// Serves until SIGTERM (or until a request left the process in a state it
// cannot undo); never returns.
[[noreturn]] void RunWorker(HostContext* host);

}  // namespace veldhost

#endif  // VELD_HOST_WORKER_H_
