// veld-scheduler: the device's scheduler tool.
//   veld-scheduler list [--store DIR]
//   veld-scheduler run-due [--now EPOCH] [--store DIR]
//   veld-scheduler once --app APP --at EPOCH --command COMMAND [--store DIR]
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>
#include <veld/scheduler.h>
#include <veld/scheduler_clock.h>
#include <veld/scheduler_once.h>

#include <string>

#include "run_due.h"

namespace {

int Usage() {
  fprintf(stderr,
          "usage: veld-scheduler list [--store DIR]\n"
          "       veld-scheduler run-due [--now EPOCH] [--store DIR]\n"
          "       veld-scheduler once --app APP --at EPOCH --command COMMAND [--store DIR]\n");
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

// A task that finds it ran too early puts itself back: the first task of
// APP (or a new one) becomes due at the minute holding EPOCH, as this user.
int ScheduleOnce(const std::string& app, time_t at, const std::string& command) {
  if (app.empty() || command.empty() || command[0] != '/') return Usage();
  if (veldsched::ScheduleOnce(app.c_str(), command.c_str(), static_cast<int>(geteuid()), at, true) <
      0) {
    fprintf(stderr, "veld-scheduler: cannot schedule %s\n", command.c_str());
    return 1;
  }
  syslog(LOG_INFO, "%s scheduled for %lld", app.c_str(), static_cast<long long>(at));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  time_t now = time(nullptr);
  time_t at = -1;
  std::string app, taskCommand;
  for (int i = 2; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) return Usage();
    if (option == "--store") {
      VELDSchedSetStoreDir(argv[++i]);
    } else if (option == "--now" && command == "run-due") {
      if (!VeldSchedParseEpoch(argv[++i], &now)) return Usage();
    } else if (option == "--at" && command == "once") {
      if (!VeldSchedParseEpoch(argv[++i], &at)) return Usage();
    } else if (option == "--app" && command == "once") {
      app = argv[++i];
    } else if (option == "--command" && command == "once") {
      taskCommand = argv[++i];
    } else {
      return Usage();
    }
  }
  openlog("veld-scheduler", LOG_PID, LOG_CRON);
  if (command == "list") return ListTasks();
  if (command == "run-due") return RunDueTasks(now);
  if (command == "once") return at < 0 ? Usage() : ScheduleOnce(app, at, taskCommand);
  return Usage();
}
