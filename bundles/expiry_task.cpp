#include "expiry_task.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>
#include <veld/scheduler.h>
#include <veld/webapi.h>

#include <memory>

#include "bundle_names.h"

namespace supportbundles {
namespace {

int IsExpiryTask(VELD_SCHED_TASK* task) {
  char app[sizeof(task->szApp)] = {0};
  return VELDSchedCTaskGetApp(app, sizeof(app), task) >= 0 && strcmp(app, kExpiryTaskApp) == 0;
}

bool HasBlank(const std::string& text) { return text.find_first_of(" \t\n") != std::string::npos; }

}  // namespace

int RegisterExpiryTask(const std::string& program, const std::string& stateDir, time_t now) {
  if (program.empty() || HasBlank(program) || HasBlank(stateDir)) {
    syslog(LOG_ERR, "bundle expiry: no task for a path with blanks (%s, %s)", program.c_str(),
           stateDir.c_str());
    return -1;
  }
  veldsched::TaskList existing;
  if (VELDSchedTaskListGet(existing.Address(), IsExpiryTask) < 0) {
    syslog(LOG_ERR, "bundle expiry: cannot list the scheduled tasks");
    return -1;
  }
  if (existing.Head() != nullptr) return 0;

  veldsched::TaskList task;
  task.Reset(VELDSchedTaskAlloc());
  // The scheduler counts in minutes: round the moment up to the next one.
  time_t due = now + kExpiryIntervalSeconds + 59;
  struct tm local;
  localtime_r(&due, &local);
  std::string command = program + " --state " + stateDir;
  VELD_SCHED_TASK* t = task.Head();
  if (t == nullptr || VELDSchedTaskLoad(-1, t) < 0 || VELDSchedCTaskSetOnce(t, 1) < 0 ||
      VELDSchedCTaskSetState(t, 1) < 0 || VELDSchedCTaskSetListable(t, 0) < 0 ||
      VELDSchedCTaskSetOwner(t, static_cast<int>(geteuid())) < 0 ||
      VELDSchedCTaskSetStartYear(t, local.tm_year + 1900) < 0 ||
      VELDSchedCTaskSetStartMonth(t, local.tm_mon + 1) < 0 ||
      VELDSchedCTaskSetStartDay(t, local.tm_mday) < 0 ||
      VELDSchedCTaskSetRunHour(t, local.tm_hour) < 0 ||
      VELDSchedCTaskSetRunMin(t, local.tm_min) < 0 || VELDSchedCTaskSetApp(t, kExpiryTaskApp) < 0 ||
      VELDSchedCTaskSetCommand(t, command.c_str()) < 0 || VELDSchedTaskSave(t) < 0) {
    syslog(LOG_ERR, "bundle expiry: cannot schedule %s", command.c_str());
    return -1;
  }
  return 0;
}

void RegisterExpiryTaskForModule() {
  Dl_info self;
  char libPath[PATH_MAX] = {0};
  if (dladdr(reinterpret_cast<void*>(&RegisterExpiryTaskForModule), &self) == 0 ||
      self.dli_fname == nullptr || realpath(self.dli_fname, libPath) == nullptr) {
    syslog(LOG_ERR, "bundle expiry: cannot tell where the module lies");
    return;
  }
  std::string libDir(libPath, strrchr(libPath, '/') - libPath);
  char program[PATH_MAX] = {0};
  if (realpath((libDir + kExpiryProgramFromLibDir).c_str(), program) == nullptr ||
      access(program, X_OK) != 0) {
    syslog(LOG_ERR, "bundle expiry: no program at %s%s", libDir.c_str(), kExpiryProgramFromLibDir);
    return;
  }
  RegisterExpiryTask(program, VELD::GetStateDir(), time(nullptr));
}

}  // namespace supportbundles
