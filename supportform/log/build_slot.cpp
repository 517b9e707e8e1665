/*
 * Limits concurrent builds with one flock per slot file. The lock marks a slot as taken, not the
 * file's existence, so the files can stay. TryTake ends with a lock held, with busy_ set, or with
 * neither when the slots cannot be reached, and callers go on in that last case too.
 */
#include "log/build_slot.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>
#include <veld/os/env.h>
#include <veld/sys.h>

#include <utility>

#include "log/archives/log_names.h"
#include "module/sf_log.h"

namespace supportform::logs {
namespace {

const mode_t kSlotDirMode = 0700;
const mode_t kSlotFileMode = 0600;

}  // namespace

BuildSlot::BuildSlot() { TryTake(); }

void BuildSlot::TryTake() {
  busy_ = false;
  // VELDFSMkdirP refuses a planted directory (a link, another owner's).
  if (VELDFSMkdirP(kBuildSlotDir, 0, 1, -1, -1, kSlotDirMode) < 0) {
    SF_LOG("fail to VELDFSMkdirP %s: building without a slot", kBuildSlotDir);
    return;
  }
  for (int slot = 0; slot < kBuildSlots; ++slot) {
    char path[256];
    snprintf(path, sizeof(path), "%s/%s%d", kBuildSlotDir, kBuildSlotName, slot);
    // Close-on-exec: a collector left running by a killed build holds no slot.
    veldos::UniqueFd fd(veldos::CurrentEnv().OpenAt(
        AT_FDCWD, path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kSlotFileMode));
    if (!fd.Valid()) {
      SF_LOG("fail to open %s: %m: building without a slot", path);
      return;
    }
    if (flock(fd.Get(), LOCK_EX | LOCK_NB) == 0) {
      // Moved into the member because the lock lasts only while the descriptor stays open.
      lock_ = std::move(fd);
      return;
    }
    // Only a lock held elsewhere leads on to the next slot.
    if (errno != EWOULDBLOCK) {
      SF_LOG("fail to lock %s: %m: building without a slot", path);
      return;
    }
  }
  busy_ = true;
}

// No queue is kept: whichever waiter tries first after a release gets the slot. Zero seconds just
// reports the present state.
bool BuildSlot::WaitFor(int seconds) {
  for (int waited = 0; busy_ && waited < seconds; ++waited) {
    sleep(1);
    TryTake();
  }
  return !busy_;
}

}  // namespace supportform::logs
