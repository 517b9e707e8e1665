// VLIBCProcFork: a background process that is no child of the caller.
//
// Double fork: the intermediate child starts a session, forks the
// background process, reports its pid through a pipe and exits at once; the
// caller reaps the intermediate child, so the background process belongs to
// init (or the nearest subreaper) and never lingers as the caller's zombie.
#include <errno.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "internal.h"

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

bool WriteFull(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Reads exactly `size` bytes; false on EOF or error.
bool ReadFull(int fd, void* data, size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace
}  // namespace veldsys

extern "C" {

pid_t VLIBCProcFork(void) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return VELD_FAIL(VLIBC_ERR_FORK);
  veldsys::UniqueFd readEnd(fds[0]);
  veldsys::UniqueFd writeEnd(fds[1]);

  pid_t middle = fork();
  if (middle < 0) return VELD_FAIL(VLIBC_ERR_FORK);
  if (middle == 0) {
    // Intermediate child: only async-signal-safe calls until _exit.
    setsid();
    pid_t background = fork();
    if (background == 0) {
      close(fds[0]);
      close(fds[1]);
      veldsys::CloseRegistered();
      veldsys::gForkedChild.store(true);
      return 0;
    }
    int status = background > 0 ? 0 : 1;
    if (background > 0 && !veldsys::WriteFull(fds[1], &background, sizeof(background))) status = 1;
    _exit(status);
  }

  writeEnd.Reset();
  pid_t background = -1;
  bool got = veldsys::ReadFull(readEnd.Get(), &background, sizeof(background));
  int status = 0;
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  if (!got || background <= 0) return VELD_FAIL(VLIBC_ERR_FORK);
  return background;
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
