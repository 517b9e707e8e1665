// libveldscheduler: the device's task scheduler.
//
// Tasks are stored one file per task in the store directory (default
// "/etc/veld/scheduler/", file "<id>.task": key=value lines, written to a
// temporary file, synced and renamed into place); ids are positive, never
// reused (the highest id handed out is kept in "next_id", updated under the
// store's lock file ".lock").
// `veld-scheduler run-due [--now EPOCH] [--store DIR]` runs every due
// one-time, enabled task once, as its owner, and removes it;
// `veld-scheduler list [--store DIR]` prints the stored tasks.
//
// Every operation that returns an int reports failure with a negative value
// and records the error state of libveldsys (VLIBCErrGet ...).
#ifndef VELD_SCHEDULER_H_
#define VELD_SCHEDULER_H_

#include <sys/types.h>
#include <time.h>

#define VELD_SCHED_STORE_DIR "/etc/veld/scheduler"

extern "C" {

// A task record in memory. Tasks returned by VELDSchedTaskListGet form a
// chain (VELDSchedTaskNext); a chain, or one task from VELDSchedTaskAlloc,
// is released with VELDSchedTaskListFree.
typedef struct _tag_veld_sched_task_ {
  int id;          // -1 for a task not stored yet
  int once;        // 1: runs one time, then removed
  int state;       // 1: enabled
  int listable;    // 1: shown in user task lists
  int owner;       // user id the command runs as
  int startYear;   // full year
  int startMonth;  // 1..12
  int startDay;    // 1..31
  int runHour;     // 0..23, local time
  int runMin;      // 0..59
  char szApp[128];
  char szCommand[1024];
  struct _tag_veld_sched_task_* next;
} VELD_SCHED_TASK;

typedef int (*VELDSchedTaskFilter)(VELD_SCHED_TASK* task);

// *list must be null. On success it holds the stored tasks the filter accepts
// (all when filter is null), in id order, or stays null when there are none.
// A stored task file that cannot be parsed is reported to syslog and skipped.
int VELDSchedTaskListGet(VELD_SCHED_TASK** list, VELDSchedTaskFilter filter);
VELD_SCHED_TASK* VELDSchedTaskNext(VELD_SCHED_TASK* task);
int VELDSchedCTaskGetID(int* id, VELD_SCHED_TASK* task);
int VELDSchedTaskRemove(int id);
VELD_SCHED_TASK* VELDSchedTaskAlloc(void);
// id -1: make `task` an empty new task; otherwise load the stored task `id`.
int VELDSchedTaskLoad(int id, VELD_SCHED_TASK* task);
int VELDSchedCTaskSetOnce(VELD_SCHED_TASK* task, int once);
int VELDSchedCTaskSetState(VELD_SCHED_TASK* task, int state);
int VELDSchedCTaskSetListable(VELD_SCHED_TASK* task, int listable);
int VELDSchedCTaskSetOwner(VELD_SCHED_TASK* task, int uid);
int VELDSchedCTaskSetStartYear(VELD_SCHED_TASK* task, int year);
int VELDSchedCTaskSetStartMonth(VELD_SCHED_TASK* task, int month);
int VELDSchedCTaskSetStartDay(VELD_SCHED_TASK* task, int day);
int VELDSchedCTaskSetRunHour(VELD_SCHED_TASK* task, int hour);
int VELDSchedCTaskSetRunMin(VELD_SCHED_TASK* task, int minute);
int VELDSchedCTaskSetApp(VELD_SCHED_TASK* task, const char* app);
int VELDSchedCTaskSetCommand(VELD_SCHED_TASK* task, const char* command);
// A new task (id -1) gets a fresh id; a loaded one is stored over itself.
int VELDSchedTaskSave(VELD_SCHED_TASK* task);
void VELDSchedTaskListFree(VELD_SCHED_TASK** list);
int VELDSchedCTaskGetApp(char* buf, int size, VELD_SCHED_TASK* task);

// Store directory used by every operation (tests and tools may change it);
// null or empty restores the default.
void VELDSchedSetStoreDir(const char* dir);

// The moment a task is due: its start date and run hour:minute in local
// time; -1 when the fields do not form a moment.
time_t VELDSchedTaskDueTime(const VELD_SCHED_TASK* task);

// For `veld-scheduler run-due`: under the store's lock, reads task `id` and,
// when it is a one-time, enabled task due at `now`, removes it from the store
// and answers 1 with *task filled (next null) and *fileOwner the owner of its
// file; 0 when it is gone, not due or not one-time/enabled (*task is then
// not to be used); negative on failure. Removing before the run makes two
// concurrent runners start a task at most once.
int VELDSchedTaskTakeDue(int id, time_t now, VELD_SCHED_TASK* task, uid_t* fileOwner);

}  // extern "C"

namespace veldsched {

// Owns a chain of VELDSchedTaskListGet or one task of VELDSchedTaskAlloc and
// releases it with VELDSchedTaskListFree when it goes or is reset.
class TaskList {
 public:
  TaskList() = default;
  // Holds a chain made elsewhere, such as one task of VELDSchedTaskAlloc.
  explicit TaskList(VELD_SCHED_TASK* head) : head_(head) {}
  ~TaskList() { Reset(); }
  TaskList(const TaskList&) = delete;
  TaskList& operator=(const TaskList&) = delete;

  // Where VELDSchedTaskListGet stores the chain.
  VELD_SCHED_TASK** Address() { return &head_; }
  VELD_SCHED_TASK* Head() const { return head_; }
  // Releases what is held and holds `head`.
  void Reset(VELD_SCHED_TASK* head = nullptr) {
    if (head_ != nullptr && head_ != head) VELDSchedTaskListFree(&head_);
    head_ = head;
  }

 private:
  VELD_SCHED_TASK* head_ = nullptr;
};

}  // namespace veldsched

#endif  // VELD_SCHEDULER_H_
