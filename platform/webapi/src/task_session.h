// Ending everything a polling task started. The task runs in a session of
// its own (Start's middle process calls setsid), and the programs it runs
// stay in that session even when they get a process group of their own, so
// the session is what reaches them all.
#ifndef VELD_WEBAPI_TASK_SESSION_H_
#define VELD_WEBAPI_TASK_SESSION_H_

#include <sys/types.h>

namespace veldwebapi {

// What /proc/PID/stat says of a process: false when there is none.
struct ProcStat {
  char state = 0;  // 'R', 'S', ... 'Z' for a zombie
  pid_t session = 0;
  unsigned long long startTicks = 0;  // since boot, in clock ticks
};
bool ReadProcStat(pid_t pid, ProcStat* stat);

// Sends SIGKILL to every live process of session `session` except `spare`
// (the task's supervisor, which reaps the task) and the caller, until none
// is left (processes forked meanwhile included). Reads /proc.
void KillSession(pid_t session, pid_t spare);

}  // namespace veldwebapi

#endif  // VELD_WEBAPI_TASK_SESSION_H_
