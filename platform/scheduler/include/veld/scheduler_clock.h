// The clock that veld-scheduler run-due hands to the tasks it runs, so that a
// run with --now moves the tasks' own idea of the time too.
#ifndef VELD_SCHEDULER_CLOCK_H_
#define VELD_SCHEDULER_CLOCK_H_

#include <errno.h>
#include <stdlib.h>
#include <time.h>

// Environment variable holding run-due's clock (seconds since the epoch).
#define VELD_SCHED_NOW_VARIABLE "VELD_SCHED_NOW"
// Environment variable holding the path of the veld-scheduler that runs the
// task, for a task that schedules itself again (`veld-scheduler once`).
#define VELD_SCHED_TOOL_VARIABLE "VELD_SCHED_TOOL"

// Reads a whole, non-negative decimal count of seconds since the epoch.
// Returns false (and leaves *out unchanged) for anything else.
inline bool VeldSchedParseEpoch(const char* text, time_t* out) {
  char* end = nullptr;
  errno = 0;
  long long value = strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 0) return false;
  *out = static_cast<time_t>(value);
  return true;
}

#endif  // VELD_SCHEDULER_CLOCK_H_
