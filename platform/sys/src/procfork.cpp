// VLIBCProcFork: a background process that is no child of the caller.
//
// A detached fork of the OS library: the intermediate process starts a
// session, forks the background process and exits at once, so the
// background process belongs to init (or the nearest subreaper) and never
// lingers as the caller's zombie.
#include <unistd.h>

#include <atomic>

#include "internal.h"
#include "veld/os/process.h"

namespace veldsys {
namespace {

// Descriptors registered with VLIBCProcForkCloseOnFork, each stored as
// fd + 1 so that a zero-initialised slot is free. Lock-free slots, so that a
// freshly forked process can walk them without a mutex that another thread
// may have held at fork time.
const int kMaxRegistered = 64;
std::atomic<int> gRegistered[kMaxRegistered];
std::atomic<bool> gForkedChild{false};

void CloseRegistered() {
  for (auto& slot : gRegistered) {
    int stored = slot.load();
    if (stored > 0) close(stored - 1);
  }
}

}  // namespace
}  // namespace veldsys

extern "C" {

pid_t VLIBCProcFork(void) {
  pid_t pid = veldos::Fork(veldos::kForkDetach | veldos::kForkNewSession);
  if (pid < 0) return VELD_FAIL_ON(VLIBC_ERR_FORK, nullptr);
  if (pid == 0) {
    veldsys::CloseRegistered();
    veldsys::gForkedChild.store(true);
  }
  return pid;
}

void VLIBCProcForkCloseOnFork(int fd) {
  if (fd < 0) {
    for (auto& slot : veldsys::gRegistered) slot.store(0);
    return;
  }
  for (auto& slot : veldsys::gRegistered) {
    if (slot.load() == fd + 1) return;
  }
  for (auto& slot : veldsys::gRegistered) {
    int expected = 0;
    if (slot.compare_exchange_strong(expected, fd + 1)) return;
  }
  VELD_FAIL(VLIBC_ERR_OUT_OF_MEMORY);
}

int VLIBCProcIsForkedChild(void) { return veldsys::gForkedChild.load() ? 1 : 0; }

}  // extern "C"
