// Threads that do one job together, in steps: the parts of a step go to
// whichever thread is free, and no thread begins a step before every part
// of the one before is done, so that a step reads what earlier ones wrote
// without a lock. The threads live through all the steps: starting a
// thread costs tens of microseconds on a busy machine, and a job of
// several steps would pay that for each.
#ifndef VELD_MASK_THREAD_TEAM_H_
#define VELD_MASK_THREAD_TEAM_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace veldmask {

class ThreadTeam {
 public:
  // Runs `body(team)` on `threads` threads at once (the caller's is one of
  // them) and returns when all have returned: 0, or -1 with the first
  // failure's cause in `error`. Every thread's body must take part in the
  // same steps (Share), in the same order.
  // `threads` 0 counts as 1.
  template <typename Body>
  static int Run(unsigned threads, Body body, std::string& error) {
    ThreadTeam team;
    std::vector<std::thread> others;
    // The others wait until the team is complete: with fewer threads than
    // asked for (the system has no more to give), the team is smaller.
    try {
      for (unsigned t = 1; t < threads; ++t) {
        others.emplace_back([&] {
          team.WaitFor(0);
          body(team);
        });
      }
    } catch (const std::system_error&) {
    }
    team.threads_ = static_cast<unsigned>(others.size()) + 1;
    team.round_ = 1;
    team.WakeAll();
    body(team);
    for (std::thread& thread : others) thread.join();
    if (!team.failed()) return 0;
    error = team.cause_;
    return -1;
  }

  // One step: `job(part, cause)` for each part from 0 to `count` - 1, on
  // whichever thread is free. A job that returns a negative number with
  // `cause` fails the team: no further job of this step or of later ones
  // starts. Returns once every part is done, after `last()` has run on one
  // thread (when nothing failed): what must happen once between two steps.
  // False when the team had failed by the end of this step: then every
  // thread sees false, and the bodies return (or take part in no step that
  // reads this one's results).
  template <typename Job, typename Last>
  bool Share(size_t count, Job job, Last last) {
    for (size_t part; !failed() && (part = next_++) < count;) {
      std::string cause;
      if (job(part, cause) < 0) Fail(cause);
    }
    uint32_t round = round_.load();
    if (arrived_.fetch_add(1) + 1 < threads_) {
      WaitFor(round);
      // Not failed(): the thread that ended this step may already have
      // failed in the next one, which this thread must then still join.
      return stepDone_.load();
    }
    arrived_ = 0;
    next_ = 0;
    bool done = !failed();
    if (done) last();
    // Read by the woken threads before any of them arrives at the next
    // step, so before the next step's end writes it again.
    stepDone_.store(done);
    round_.store(round + 1);
    WakeAll();
    return done;
  }
  template <typename Job>
  bool Share(size_t count, Job job) {
    return Share(count, job, [] {});
  }

  bool failed() const { return failed_.load(std::memory_order_relaxed); }
  unsigned threads() const { return threads_; }

 private:
  ThreadTeam() = default;
  void Fail(const std::string& cause);
  // Until the last thread of the step `round` arrives.
  void WaitFor(uint32_t round);
  void WakeAll();

  unsigned threads_ = 1;
  std::atomic<size_t> next_{0};  // the next part of the step
  std::atomic<unsigned> arrived_{0};
  std::atomic<uint32_t> round_{0};  // steps done; what waiting threads sleep on
  std::atomic<unsigned> sleeping_{0};
  std::atomic<bool> failed_{false};
  std::atomic<bool> stepDone_{true};  // the outcome of the step that ended last
  std::mutex causeMutex_;
  std::string cause_;
};

}  // namespace veldmask

#endif  // VELD_MASK_THREAD_TEAM_H_
