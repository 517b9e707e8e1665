#include "run_due.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <veld/scheduler.h>

#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace {

// The chain of VELDSchedTaskListGet, released on every path.
class TaskList {
 public:
  TaskList() = default;
  ~TaskList() { VELDSchedTaskListFree(&head_); }
  TaskList(const TaskList&) = delete;
  TaskList& operator=(const TaskList&) = delete;
  VELD_SCHED_TASK** Address() { return &head_; }
  VELD_SCHED_TASK* Head() const { return head_; }

 private:
  VELD_SCHED_TASK* head_ = nullptr;
};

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

// Root's identity while a task is started as another user: the real and
// effective ids become the owner's, the saved user id stays 0 so that the
// destructor can switch back. The spawned program gets the owner's ids in
// all three places (exec copies the effective ids into the saved ones).
class OwnerIdentity {
 public:
  explicit OwnerIdentity(uid_t owner) {
    if (getresuid(&ruid_, &euid_, &suid_) != 0 || getresgid(&rgid_, &egid_, &sgid_) != 0) return;
    int count = getgroups(0, nullptr);
    if (count < 0) return;
    groups_.resize(static_cast<size_t>(count));
    if (count > 0 && getgroups(count, groups_.data()) < 0) return;
    struct passwd entry;
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(owner, &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
      error_ = "no such user";
      return;
    }
    changed_ = true;  // from here on the destructor restores
    if (initgroups(entry.pw_name, entry.pw_gid) != 0 ||
        setresgid(entry.pw_gid, entry.pw_gid, -1) != 0 || setresuid(owner, owner, 0) != 0) {
      error_ = strerror(errno);
      return;
    }
    ok_ = true;
  }

  ~OwnerIdentity() {
    if (!changed_) return;
    if (setresuid(ruid_, euid_, suid_) != 0 || setresgid(rgid_, egid_, sgid_) != 0 ||
        setgroups(groups_.size(), groups_.data()) != 0) {
      // Running the next task with a stranger's ids would be worse.
      syslog(LOG_CRIT, "cannot restore the scheduler's identity: %m");
      _exit(1);
    }
  }

  OwnerIdentity(const OwnerIdentity&) = delete;
  OwnerIdentity& operator=(const OwnerIdentity&) = delete;
  bool Ok() const { return ok_; }
  const std::string& Error() const { return error_; }

 private:
  uid_t ruid_ = 0, euid_ = 0, suid_ = 0;
  gid_t rgid_ = 0, egid_ = 0, sgid_ = 0;
  std::vector<gid_t> groups_;
  bool changed_ = false;
  bool ok_ = false;
  std::string error_ = "cannot read the scheduler's identity";
};

class SpawnAttr {
 public:
  SpawnAttr() {
    posix_spawnattr_init(&attr_);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    posix_spawnattr_setflags(&attr_,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  const posix_spawnattr_t* Get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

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

  pid_t pid = -1;
  int spawnError = 0;
  {
    std::unique_ptr<OwnerIdentity> identity;
    if (self == 0 && owner != self) {
      identity.reset(new OwnerIdentity(owner));
      if (!identity->Ok()) {
        syslog(LOG_ERR, "task %d: cannot run as user %d: %s", task.id, task.owner,
               identity->Error().c_str());
        return false;
      }
    }
    SpawnAttr attr;
    spawnError = posix_spawn(&pid, argv[0], nullptr, attr.Get(), argv.data(), environ);
  }
  if (spawnError != 0) {
    syslog(LOG_ERR, "task %d: cannot start %s: %s", task.id, argv[0], strerror(spawnError));
    return false;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      syslog(LOG_ERR, "task %d: waiting for %s failed: %m", task.id, argv[0]);
      return false;
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    syslog(LOG_INFO, "task %d: ran %s", task.id, task.szCommand);
    return true;
  }
  if (WIFEXITED(status)) {
    syslog(LOG_ERR, "task %d: %s failed with exit status %d", task.id, task.szCommand,
           WEXITSTATUS(status));
  } else {
    syslog(LOG_ERR, "task %d: %s was killed by signal %d", task.id, task.szCommand,
           WTERMSIG(status));
  }
  return false;
}

}  // namespace

int RunDueTasks(time_t now) {
  TaskList list;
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
