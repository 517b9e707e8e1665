/*
 * Keeps an expiry run scheduled. On the module's load the program is found from the library's own
 * location and passed to RegisterExpiryTask, which looks for a task with the expiry's app name and
 * stores a one-time task when there is none. The program calls the same function after its run,
 * which keeps the chain going.
 */
#include "expiry_task.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>
#include <veld/scheduler.h>
#include <veld/scheduler_once.h>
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
  // An existing task stays even if its command names another program or state directory.
  if (existing.Head() != nullptr) return 0;

  // The scheduler counts in minutes: round the moment up to the next one.
  std::string command = program + " --state " + stateDir;
  // For example, 12:00:00 gives 13:00:59, still minute 13:00, while 12:00:01 gives 13:01:00.
  if (veldsched::ScheduleOnce(kExpiryTaskApp, command.c_str(), static_cast<int>(geteuid()),
                              now + kExpiryIntervalSeconds + 59, false) < 0) {
    syslog(LOG_ERR, "bundle expiry: cannot schedule %s", command.c_str());
    return -1;
  }
  return 0;
}

void RegisterExpiryTaskForModule() {
  Dl_info self;
  char libPath[PATH_MAX] = {0};
  // The address of a function in this module makes dladdr name the library, not the host program.
  if (dladdr(reinterpret_cast<void*>(&RegisterExpiryTaskForModule), &self) == 0 ||
      self.dli_fname == nullptr || realpath(self.dli_fname, libPath) == nullptr) {
    syslog(LOG_ERR, "bundle expiry: cannot tell where the module lies");
    return;
  }
  // realpath gave an absolute path, so there is a slash to find: "/a/lib/m.so" yields "/a/lib",
  // and the program is then "/a/bin/veld-bundle-expire".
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
