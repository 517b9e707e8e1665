// The scheduler's C interface over the store of store.cpp.
#include <errno.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>
#include <veld/sys.h>

#include <new>

#include "store.h"
#include "task_file.h"
#include "veld/scheduler.h"

using veldsched::ReadResult;

namespace {

// Resets a task to a new, unsaved one but keeps its next link, so emptying a task inside a chain
// does not cut off the ones after it.
void MakeEmpty(VELD_SCHED_TASK* task) {
  VELD_SCHED_TASK* next = task->next;
  memset(task, 0, sizeof(*task));
  task->id = -1;
  task->next = next;
}

// The shared body of the integer setters.
int SetField(VELD_SCHED_TASK* task, int VELD_SCHED_TASK::*member, int value, bool (*valid)(int)) {
  if (task == nullptr || !valid(value)) return SCHED_FAIL(VLIBC_ERR_BAD_PARAMETER);
  task->*member = value;
  return 0;
}

int SetText(char* dst, size_t capacity, const char* text) {
  if (!veldsched::ValidText(text, capacity)) return SCHED_FAIL(VLIBC_ERR_BAD_PARAMETER);
  // The copy has no limit of its own and relies on ValidText having refused text that, with its
  // terminator, exceeds capacity.
  memcpy(dst, text, strlen(text) + 1);
  return 0;
}

bool AnyOwner(int uid) { return uid >= 0; }

void FreeChain(VELD_SCHED_TASK* task) {
  while (task != nullptr) {
    VELD_SCHED_TASK* next = task->next;
    delete task;
    task = next;
  }
}

}  // namespace

extern "C" {

// Takes no StoreLock itself, so a file may go between listing the ids and reading it; that case is
// skipped quietly. The chain is built aside and given to the caller at the end, so a failure
// leaves *list null. A non-null *list is refused, as overwriting it would lose a chain still held.
int VELDSchedTaskListGet(VELD_SCHED_TASK** list, VELDSchedTaskFilter filter) {
  if (list == nullptr || *list != nullptr) return SCHED_FAIL(VLIBC_ERR_BAD_PARAMETER);
  std::vector<int> ids;
  if (veldsched::ListTaskIds(&ids) != 0) return -1;
  VELD_SCHED_TASK* head = nullptr;
  // tail points at the link to fill next, which keeps the order of ids without walking the chain.
  // With ids 3, 5 and 9 and a filter that refuses 5, head is 3 and its next is 9.
  VELD_SCHED_TASK** tail = &head;
  for (int id : ids) {
    VELD_SCHED_TASK* task = new (std::nothrow) VELD_SCHED_TASK();
    if (task == nullptr) {
      FreeChain(head);
      return SCHED_FAIL(VLIBC_ERR_OUT_OF_MEMORY);
    }
    std::string why;
    ReadResult result = veldsched::ReadTaskFile(id, task, &why);
    if (result != ReadResult::kOk) {
      delete task;
      // Removed meanwhile: simply gone. Anything else: one bad record must
      // not hide the others.
      if (result != ReadResult::kMissing) {
        syslog(LOG_ERR, "libveldscheduler: skipping task file %s: %s",
               veldsched::TaskPath(id).c_str(), why.c_str());
      }
      continue;
    }
    // The filter sees a task that is not linked yet and is deleted on refusal, so it must not keep
    // the pointer.
    if (filter != nullptr && !filter(task)) {
      delete task;
      continue;
    }
    *tail = task;
    tail = &task->next;
  }
  *list = head;
  return 0;
}

VELD_SCHED_TASK* VELDSchedTaskNext(VELD_SCHED_TASK* task) {
  return task != nullptr ? task->next : nullptr;
}

int VELDSchedCTaskGetID(int* id, VELD_SCHED_TASK* task) {
  if (id == nullptr || task == nullptr || task->id <= 0) {
    return SCHED_FAIL(VLIBC_ERR_BAD_PARAMETER);
  }
  *id = task->id;
  return 0;
}

int VELDSchedTaskRemove(int id) {
  if (id <= 0) return SCHED_FAIL(VLIBC_ERR_BAD_PARAMETER);
  veldsched::StoreLock lock(false);
  if (!lock.Held()) return -1;
  const std::string path = veldsched::TaskPath(id);
  if (unlink(path.c_str()) != 0) {
    // ENOENT gets its own code so that a caller can tell a task already gone from one that could
    // not be deleted.
    return SCHED_FAIL_ON(errno == ENOENT ? VLIBC_ERR_NOT_FOUND : VLIBC_ERR_FILE_WRITE, path);
  }
  return 0;
}

VELD_SCHED_TASK* VELDSchedTaskAlloc(void) {
  VELD_SCHED_TASK* task = new (std::nothrow) VELD_SCHED_TASK();
  if (task == nullptr) {
    SCHED_FAIL(VLIBC_ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  MakeEmpty(task);
  return task;
}

int VELDSchedTaskLoad(int id, VELD_SCHED_TASK* task) {
  if (task == nullptr || (id <= 0 && id != -1)) return SCHED_FAIL(VLIBC_ERR_BAD_PARAMETER);
  if (id == -1) {
    MakeEmpty(task);
    return 0;
  }
  std::string why;
  return veldsched::ReadTaskFile(id, task, &why) == ReadResult::kOk ? 0 : -1;
}

// This and the integer setters below differ only in member and check. Each check sees a single
// number, so it cannot weigh a day against its month.
int VELDSchedCTaskSetOnce(VELD_SCHED_TASK* task, int once) {
  return SetField(task, &VELD_SCHED_TASK::once, once, veldsched::ValidFlag);
}
int VELDSchedCTaskSetState(VELD_SCHED_TASK* task, int state) {
  return SetField(task, &VELD_SCHED_TASK::state, state, veldsched::ValidFlag);
}
int VELDSchedCTaskSetListable(VELD_SCHED_TASK* task, int listable) {
  return SetField(task, &VELD_SCHED_TASK::listable, listable, veldsched::ValidFlag);
}
int VELDSchedCTaskSetOwner(VELD_SCHED_TASK* task, int uid) {
  return SetField(task, &VELD_SCHED_TASK::owner, uid, AnyOwner);
}
int VELDSchedCTaskSetStartYear(VELD_SCHED_TASK* task, int year) {
  return SetField(task, &VELD_SCHED_TASK::startYear, year, veldsched::ValidYear);
}
int VELDSchedCTaskSetStartMonth(VELD_SCHED_TASK* task, int month) {
  return SetField(task, &VELD_SCHED_TASK::startMonth, month, veldsched::ValidMonth);
}
int VELDSchedCTaskSetStartDay(VELD_SCHED_TASK* task, int day) {
  return SetField(task, &VELD_SCHED_TASK::startDay, day, veldsched::ValidDay);
}
int VELDSchedCTaskSetRunHour(VELD_SCHED_TASK* task, int hour) {
  return SetField(task, &VELD_SCHED_TASK::runHour, hour, veldsched::ValidHour);
}
int VELDSchedCTaskSetRunMin(VELD_SCHED_TASK* task, int minute) {
  return SetField(task, &VELD_SCHED_TASK::runMin, minute, veldsched::ValidMinute);
}
int VELDSchedCTaskSetApp(VELD_SCHED_TASK* task, const char* app) {
  if (task == nullptr) return SCHED_FAIL(VLIBC_ERR_BAD_PARAMETER);
  // sizeof has to be taken here, where szApp is still an array; inside SetText it is a bare
  // pointer.
  return SetText(task->szApp, sizeof(task->szApp), app);
}
int VELDSchedCTaskSetCommand(VELD_SCHED_TASK* task, const char* command) {
  if (task == nullptr) return SCHED_FAIL(VLIBC_ERR_BAD_PARAMETER);
  return SetText(task->szCommand, sizeof(task->szCommand), command);
}

int VELDSchedTaskSave(VELD_SCHED_TASK* task) {
  std::string why;
  if (task == nullptr || (task->id <= 0 && task->id != -1) || !veldsched::ValidTask(*task, &why)) {
    return SCHED_FAIL(VLIBC_ERR_BAD_PARAMETER);
  }
  veldsched::StoreLock lock(true);
  if (!lock.Held()) return -1;
  // Works on a copy, so the caller's task gets its id only once the file is written. If the write
  // fails, a new task keeps -1 and a retry asks AllocateId again.
  VELD_SCHED_TASK record = *task;
  if (record.id == -1 && veldsched::AllocateId(&record.id) != 0) return -1;
  if (veldsched::WriteFileAtomic(veldsched::TaskPath(record.id), veldsched::FormatTask(record)) !=
      0) {
    return -1;
  }
  task->id = record.id;
  return 0;
}

void VELDSchedTaskListFree(VELD_SCHED_TASK** list) {
  if (list == nullptr) return;
  FreeChain(*list);
  *list = nullptr;
}

int VELDSchedCTaskGetApp(char* buf, int size, VELD_SCHED_TASK* task) {
  if (buf == nullptr || size <= 0 || task == nullptr) return SCHED_FAIL(VLIBC_ERR_BAD_PARAMETER);
  size_t len = strnlen(task->szApp, sizeof(task->szApp));
  // Cuts a long name to fit and still returns 0: size 4 with "backup" gives "bac" and the
  // terminator.
  if (len >= static_cast<size_t>(size)) len = static_cast<size_t>(size) - 1;
  memcpy(buf, task->szApp, len);
  buf[len] = '\0';
  return 0;
}

void VELDSchedSetStoreDir(const char* dir) { veldsched::SetStoreDir(dir); }

}  // extern "C"

extern "C" {

time_t VELDSchedTaskDueTime(const VELD_SCHED_TASK* task) {
  if (task == nullptr || !veldsched::ValidYear(task->startYear) ||
      !veldsched::ValidMonth(task->startMonth) || !veldsched::ValidDay(task->startDay) ||
      !veldsched::ValidHour(task->runHour) || !veldsched::ValidMinute(task->runMin)) {
    SCHED_FAIL(VLIBC_ERR_BAD_PARAMETER);
    return -1;
  }
  struct tm moment;
  memset(&moment, 0, sizeof(moment));
  // struct tm counts years from 1900 and months from 0, so March 2025 becomes 125 and 2; the day
  // needs no shift.
  moment.tm_year = task->startYear - 1900;
  moment.tm_mon = task->startMonth - 1;
  moment.tm_mday = task->startDay;
  moment.tm_hour = task->runHour;
  moment.tm_min = task->runMin;
  moment.tm_isdst = -1;  // let the zone rules decide
  return mktime(&moment);
}

int VELDSchedTaskTakeDue(int id, time_t now, VELD_SCHED_TASK* task, uid_t* fileOwner) {
  if (id <= 0 || task == nullptr || fileOwner == nullptr) {
    return SCHED_FAIL(VLIBC_ERR_BAD_PARAMETER);
  }
  veldsched::StoreLock lock(false);
  if (!lock.Held()) return -1;
  // Clears next as well, so the task passed in must not be linked in a chain.
  memset(task, 0, sizeof(*task));
  std::string why;
  switch (veldsched::ReadTaskFile(id, task, &why, fileOwner)) {
    case ReadResult::kOk:
      break;
    case ReadResult::kMissing:
      return 0;
    default:
      return -1;
  }
  const time_t due = VELDSchedTaskDueTime(task);
  // The -1 test is needed because a failed due time would otherwise compare as long past. A task
  // whose due time equals now is taken.
  if (task->once != 1 || task->state != 1 || due == -1 || due > now) return 0;
  const std::string path = veldsched::TaskPath(id);
  // The lock is held from the read to this unlink, so a second runner finds the file missing and
  // gets 0. If the unlink fails, the caller is not told to run the task.
  if (unlink(path.c_str()) != 0) {
    return SCHED_FAIL_ON(errno == ENOENT ? VLIBC_ERR_NOT_FOUND : VLIBC_ERR_FILE_WRITE, path);
  }
  return 1;
}

}  // extern "C"
