// `veld-scheduler run-due`: runs the due one-time tasks of the store.
#ifndef VELD_SCHED_RUN_DUE_H_
#define VELD_SCHED_RUN_DUE_H_

#include <time.h>

// Runs every one-time, enabled task due at `now`, once, in id order, and
// removes it (a failed command included: it ran). Each task gets `now` in
// its environment as VELD_SCHED_NOW (seconds since the epoch) and this
// program's path as VELD_SCHED_TOOL. 0 when listing worked and
// every run succeeded, 1 otherwise.
int RunDueTasks(time_t now);

#endif  // VELD_SCHED_RUN_DUE_H_
