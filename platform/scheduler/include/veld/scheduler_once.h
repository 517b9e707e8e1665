// One-time tasks at a moment: what the bundle expiry and `veld-scheduler
// once` store. Built only on the scheduler's own operations.
#ifndef VELD_SCHEDULER_ONCE_H_
#define VELD_SCHEDULER_ONCE_H_

#include <string.h>
#include <time.h>
#include <veld/scheduler.h>

namespace veldsched {

// Stores an enabled, unlisted one-time task of `app` that runs `command` as
// user `owner` at the start of the minute holding `moment` (the local date,
// hour and minute of it; the scheduler counts in minutes). With
// `moveExisting`, the first stored task of `app` is changed instead (it keeps
// its id), so that rescheduling never doubles a task. 0, or negative.
inline int ScheduleOnce(const char* app, const char* command, int owner, time_t moment,
                        bool moveExisting) {
  TaskList task;
  if (moveExisting) {
    TaskList stored;
    if (VELDSchedTaskListGet(stored.Address(), nullptr) < 0) return -1;
    for (VELD_SCHED_TASK* t = stored.Head(); t != nullptr; t = VELDSchedTaskNext(t)) {
      if (strcmp(t->szApp, app) != 0) continue;
      task.Reset(VELDSchedTaskAlloc());
      if (task.Head() == nullptr || VELDSchedTaskLoad(t->id, task.Head()) < 0) return -1;
      break;
    }
  }
  if (task.Head() == nullptr) {
    task.Reset(VELDSchedTaskAlloc());
    if (task.Head() == nullptr || VELDSchedTaskLoad(-1, task.Head()) < 0) return -1;
  }
  struct tm local;
  if (localtime_r(&moment, &local) == nullptr) return -1;
  VELD_SCHED_TASK* t = task.Head();
  if (VELDSchedCTaskSetOnce(t, 1) < 0 || VELDSchedCTaskSetState(t, 1) < 0 ||
      VELDSchedCTaskSetListable(t, 0) < 0 || VELDSchedCTaskSetOwner(t, owner) < 0 ||
      VELDSchedCTaskSetStartYear(t, local.tm_year + 1900) < 0 ||
      VELDSchedCTaskSetStartMonth(t, local.tm_mon + 1) < 0 ||
      VELDSchedCTaskSetStartDay(t, local.tm_mday) < 0 ||
      VELDSchedCTaskSetRunHour(t, local.tm_hour) < 0 ||
      VELDSchedCTaskSetRunMin(t, local.tm_min) < 0 || VELDSchedCTaskSetApp(t, app) < 0 ||
      VELDSchedCTaskSetCommand(t, command) < 0) {
    return -1;
  }
  return VELDSchedTaskSave(t);
}

}  // namespace veldsched

#endif  // VELD_SCHEDULER_ONCE_H_
