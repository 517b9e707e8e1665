// RunInBackground: work that outlives the request, in a detached process.
#include <syslog.h>
#include <unistd.h>

#include <exception>
#include <vector>

#include "veld/os/process.h"
#include "veld/webapi.h"

namespace VELD {

int RunInBackground(const std::function<void()>& work) {
  pid_t pid = veldos::Fork(veldos::kForkDetach | veldos::kForkNewSession | veldos::kForkCloseFds |
                           veldos::kForkNullStdio);
  if (pid < 0) return -1;
  if (pid > 0) return 0;
  try {
    work();
  } catch (const std::exception& e) {
    syslog(LOG_ERR, "webapi: background work let an exception escape: %s", e.what());
  } catch (...) {
    syslog(LOG_ERR, "webapi: background work let an exception escape");
  }
  _exit(0);
}

}  // namespace VELD
