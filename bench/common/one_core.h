// Keeps a benchmark and everything it starts on one processor. On this
// kind of machine (virtual processors that sleep when idle) a transfer
// between two processes on two processors is as fast as the wake-ups
// between them, which swing with what else runs: such a run falls into a
// fast or a slow mode. On one processor the two take turns and the time is
// the work both do, the same from run to run.
#ifndef VELD_BENCH_ONE_CORE_H_
#define VELD_BENCH_ONE_CORE_H_

#include <sched.h>

// Pins the calling thread (and the threads and processes it starts from
// now on) to processor `cpu`, or to the one it runs on when `cpu` is
// negative. The processor, or -1 when it could not be pinned.
inline int PinToOneCore(int cpu) {
  if (cpu < 0) cpu = sched_getcpu();
  if (cpu < 0) return -1;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return sched_setaffinity(0, sizeof(set), &set) == 0 ? cpu : -1;
}

#endif  // VELD_BENCH_ONE_CORE_H_
