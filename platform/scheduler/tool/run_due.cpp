#include "run_due.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <syslog.h>
#include <unistd.h>
#include <veld/os/identity.h>
#include <veld/os/process.h>
#include <veld/scheduler.h>
#include <veld/scheduler_clock.h>

#include <string>
#include <vector>

namespace {

// The command split on blanks; no shell, so no quoting either.
std::vector<std::string> SplitCommand(const char* command) {
  std::vector<std::string> words;
  std::string word;
  for (const char* p = command; *p != '\0'; ++p) {
    if (*p == ' ' || *p == '\t') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += *p;
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

// Back to the scheduler's own identity after a task was started as its
// owner; running the next task with a stranger's ids would be worse than
// stopping.
void RestoreOrExit(veldos::IdentityScope& identity) {
  veldos::Status restored = identity.Restore();
  if (!restored.Ok()) {
    errno = restored.Errno();
    syslog(LOG_CRIT, "cannot restore the scheduler's identity: %m");
    _exit(1);
  }
}

// The task's program: a session of its own, default signals and none of
// the scheduler's descriptors.
veldos::Result<pid_t> StartProgram(char* const* argv) {
  veldos::SpawnOptions options;
  options.flags = veldos::kSpawnNewSession | veldos::kSpawnResetSignals | veldos::kSpawnCloseFds;
  return veldos::Spawn(argv[0], argv, options);
}

// Starts the command and waits; false with the reason logged.
bool RunTask(const VELD_SCHED_TASK& task, uid_t fileOwner) {
  const std::vector<std::string> words = SplitCommand(task.szCommand);
  if (words.empty() || words[0][0] != '/') {
    syslog(LOG_ERR, "task %d: command \"%s\" is not an absolute program path", task.id,
           task.szCommand);
    return false;
  }
  const uid_t self = geteuid();
  const uid_t owner = static_cast<uid_t>(task.owner);
  // A record written by someone else must not run as a third user.
  if (self == 0 && fileOwner != 0 && fileOwner != owner) {
    syslog(LOG_ERR, "task %d: refused, its file belongs to user %d, the task to user %d", task.id,
           static_cast<int>(fileOwner), task.owner);
    return false;
  }
  std::vector<char*> argv;
  for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);

  // Started as the owner: the real and effective ids become the owner's,
  // the saved user id stays 0 so that the scheduler can switch back; the
  // program gets the owner's ids in all three places (exec copies the
  // effective ids into the saved ones).
  const bool asOwner = self == 0 && owner != self;
  veldos::IdentityScope identity;
  if (asOwner) {
    if (!identity.Saved()) {
      syslog(LOG_ERR, "task %d: cannot run as user %d: %s", task.id, task.owner,
             "cannot read the scheduler's identity");
      return false;
    }
    veldos::Status became = identity.BecomeUser(owner);
    if (!became.Ok()) {
      syslog(LOG_ERR, "task %d: cannot run as user %d: %s", task.id, task.owner,
             became.Errno() == ENOENT ? "no such user" : strerror(became.Errno()));
      RestoreOrExit(identity);
      return false;
    }
  }
  veldos::Result<pid_t> started = StartProgram(argv.data());
  if (asOwner) RestoreOrExit(identity);
  if (!started.Ok()) {
    syslog(LOG_ERR, "task %d: cannot start %s: %s", task.id, argv[0],
           strerror(started.status().Errno()));
    return false;
  }
  const pid_t pid = started.value();
  veldos::ExitOutcome outcome = veldos::Reap(pid);
  if (outcome.kind == veldos::ExitOutcome::kWaitFailed) {
    errno = outcome.err;
    syslog(LOG_ERR, "task %d: waiting for %s failed: %m", task.id, argv[0]);
    return false;
  }
  if (outcome.Success()) {
    syslog(LOG_INFO, "task %d: ran %s", task.id, task.szCommand);
    return true;
  }
  if (outcome.kind == veldos::ExitOutcome::kExited) {
    syslog(LOG_ERR, "task %d: %s failed with exit status %d", task.id, task.szCommand,
           outcome.status);
  } else {
    syslog(LOG_ERR, "task %d: %s was killed by signal %d", task.id, task.szCommand, outcome.status);
  }
  return false;
}

}  // namespace

int RunDueTasks(time_t now) {
  // The tasks learn the moment they run for (moved with --now in tests).
  setenv(VELD_SCHED_NOW_VARIABLE, std::to_string(static_cast<long long>(now)).c_str(), 1);
  char self[PATH_MAX] = {0};
  if (readlink("/proc/self/exe", self, sizeof(self) - 1) > 0) {
    setenv(VELD_SCHED_TOOL_VARIABLE, self, 1);
  }
  veldsched::TaskList list;
  if (VELDSchedTaskListGet(list.Address(), nullptr) < 0) {
    syslog(LOG_ERR, "cannot list the scheduled tasks");
    return 1;
  }
  int result = 0;
  for (VELD_SCHED_TASK* task = list.Head(); task != nullptr; task = VELDSchedTaskNext(task)) {
    if (task->once != 1 || task->state != 1) continue;
    const time_t due = VELDSchedTaskDueTime(task);
    if (due == -1 || due > now) continue;
    VELD_SCHED_TASK taken;
    uid_t fileOwner = 0;
    const int take = VELDSchedTaskTakeDue(task->id, now, &taken, &fileOwner);
    if (take < 0) {
      syslog(LOG_ERR, "task %d: cannot take it from the store", task->id);
      result = 1;
      continue;
    }
    if (take == 0) continue;  // moved or run by another runner meanwhile
    if (!RunTask(taken, fileOwner)) result = 1;
  }
  return result;
}
