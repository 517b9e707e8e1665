// veld-scheduler: the device's scheduler tool.
//   veld-scheduler list [--store DIR]
//   veld-scheduler run-due [--now EPOCH] [--store DIR]
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <time.h>
#include <veld/scheduler.h>
#include <veld/scheduler_clock.h>

#include <string>

#include "run_due.h"

namespace {

int Usage() {
  fprintf(stderr,
          "usage: veld-scheduler list [--store DIR]\n"
          "       veld-scheduler run-due [--now EPOCH] [--store DIR]\n");
  return 2;
}

int ListTasks() {
  veldsched::TaskList list;
  if (VELDSchedTaskListGet(list.Address(), nullptr) < 0) {
    fprintf(stderr, "veld-scheduler: cannot list the tasks\n");
    return 1;
  }
  for (VELD_SCHED_TASK* task = list.Head(); task != nullptr; task = VELDSchedTaskNext(task)) {
    printf(
        "%d once=%d state=%d listable=%d owner=%d start=%04d-%02d-%02d %02d:%02d app=%s "
        "command=%s\n",
        task->id, task->once, task->state, task->listable, task->owner, task->startYear,
        task->startMonth, task->startDay, task->runHour, task->runMin, task->szApp,
        task->szCommand);
  }
  return fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  time_t now = time(nullptr);
  for (int i = 2; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) return Usage();
    if (option == "--store") {
      VELDSchedSetStoreDir(argv[++i]);
    } else if (option == "--now" && command == "run-due") {
      if (!VeldSchedParseEpoch(argv[++i], &now)) return Usage();
    } else {
      return Usage();
    }
  }
  openlog("veld-scheduler", LOG_PID, LOG_CRON);
  if (command == "list") return ListTasks();
  if (command == "run-due") return RunDueTasks(now);
  return Usage();
}
