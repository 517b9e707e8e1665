/*
 * Compares the process's present directory and identity with a snapshot kept in file-level
 * variables. SaveProcessState has to run first, since a part that was not saved is not compared
 * and passes. Once a check fails, the retire flag stays set.
 */
#include "process_state.h"

#include <sys/stat.h>
#include <syslog.h>
#include <veld/os/identity.h>

namespace veldhost {
namespace {
struct stat gCwd;
bool gCwdSaved = false;
veldos::Identity gIdentity;
bool gIdentitySaved = false;
bool gRetire = false;

bool SameIdentity(const veldos::Identity& a, const veldos::Identity& b) {
  return a.ruid == b.ruid && a.euid == b.euid && a.suid == b.suid && a.rgid == b.rgid &&
         a.egid == b.egid && a.sgid == b.sgid && a.groups == b.groups && a.umask == b.umask;
}
}  // namespace

void SaveProcessState() {
  gCwdSaved = stat(".", &gCwd) == 0;
  gIdentitySaved = veldos::ReadIdentity(&gIdentity).Ok();
}

bool CheckProcessState() {
  struct stat cwd;
  // Device and inode identify the directory, so renaming it is no change; a failing stat counts as
  // one.
  bool ok = !gCwdSaved ||
            (stat(".", &cwd) == 0 && cwd.st_dev == gCwd.st_dev && cwd.st_ino == gCwd.st_ino);
  veldos::Identity now;
  if (gIdentitySaved && (!veldos::ReadIdentity(&now).Ok() || !SameIdentity(now, gIdentity))) {
    ok = false;
  }
  if (!ok) {
    syslog(LOG_CRIT,
           "veld-webapid: a request left the worker's directory or ids changed; "
           "the worker retires");
    gRetire = true;
  }
  return ok;
}

bool ShouldRetire() { return gRetire; }

}  // namespace veldhost
