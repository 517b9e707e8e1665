#include "process_state.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>
#include <veld/os/fd.h>
#include <veld/os/identity.h>

#include <memory>

namespace veldhost {
namespace {
veldos::UniqueFd gCwd;
std::unique_ptr<veldos::IdentityScope> gIdentity;
bool gRetire = false;
}  // namespace

void SaveProcessState() {
  gCwd.Reset(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  gIdentity.reset(new veldos::IdentityScope());
}

bool RestoreProcessState() {
  bool ok = !gCwd.Valid() || fchdir(gCwd.Get()) == 0;
  if (gIdentity && (gIdentity->Restore() != 0 || !gIdentity->Restored())) ok = false;
  if (!ok) {
    syslog(LOG_CRIT, "veld-webapid: cannot restore the worker's directory or ids");
    gRetire = true;
  }
  return ok;
}

bool ShouldRetire() { return gRetire; }

}  // namespace veldhost
