#include "thread_team.h"

#include <limits.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace veldmask {

namespace {

// Steps between two meetings are often short (a few milliseconds on every
// thread): a thread that arrives first looks again for about that long
// before it sleeps, which spares the wake-up that a sleeping thread costs.
constexpr int kLooks = 4096;

void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

long Futex(std::atomic<uint32_t>& word, int op, uint32_t value) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a futex is 32 bits");
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), op, value, nullptr, nullptr, 0);
}

}  // namespace

void ThreadTeam::Fail(const std::string& cause) {
  std::lock_guard<std::mutex> lock(causeMutex_);
  if (!failed_.exchange(true)) cause_ = cause;
}

void ThreadTeam::WaitFor(uint32_t round) {
  for (int look = 0; look < kLooks; ++look) {
    if (round_.load() != round) return;
    Pause();
  }
  ++sleeping_;
  // The futex sleeps only while the round is still `round`: a wake-up
  // between the look and the sleep is not lost.
  while (round_.load() == round) Futex(round_, FUTEX_WAIT_PRIVATE, round);
  --sleeping_;
}

void ThreadTeam::WakeAll() {
  if (sleeping_.load() != 0) Futex(round_, FUTEX_WAKE_PRIVATE, INT_MAX);
}

}  // namespace veldmask
