#include "process_state.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>
#include <veld/sys.h>

namespace veldhost {
namespace {
pid_t gWorkerPid = 0;
int gCwdFd = -1;
uid_t gEuid = 0;
gid_t gEgid = 0;
bool gRetire = false;
}  // namespace

void SaveProcessState() {
  gWorkerPid = getpid();
  if (gCwdFd >= 0) close(gCwdFd);
  gCwdFd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  gEuid = geteuid();
  gEgid = getegid();
}

bool RestoreProcessState() {
  bool ok = true;
  if (gCwdFd >= 0 && fchdir(gCwdFd) != 0) ok = false;
  if (geteuid() != gEuid || getegid() != gEgid) {
    // Back to the saved ids: root first (allowed while the saved set-user-id
    // is root), then the group, then the user.
    if (geteuid() != 0 && seteuid(0) != 0 && seteuid(gEuid) != 0) ok = false;
    if (setegid(gEgid) != 0) ok = false;
    if (seteuid(gEuid) != 0) ok = false;
    ok = ok && geteuid() == gEuid && getegid() == gEgid;
  }
  if (!ok) {
    syslog(LOG_CRIT, "veld-webapid: cannot restore the worker's directory or ids");
    gRetire = true;
  }
  return ok;
}

bool ShouldRetire() { return gRetire; }

bool IsBackgroundProcess() { return VLIBCProcIsForkedChild() != 0 || getpid() != gWorkerPid; }

}  // namespace veldhost
