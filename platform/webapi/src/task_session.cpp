#include "task_session.h"

#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <veld/os/fd.h>

#include <string>

#include "internal.h"

namespace veldwebapi {
namespace {

// Rounds of the /proc walk: a process may fork while the walk kills its
// siblings, so the walk repeats until a round kills nothing.
const int kMaxRounds = 50;

// The state letter and session of /proc/PID/stat; false when gone.
bool ReadStat(pid_t pid, char* state, pid_t* session) {
  std::string text;
  if (!ReadWholeFile("/proc/" + std::to_string(pid) + "/stat", &text)) return false;
  size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  int ppid = 0, group = 0, sid = 0;
  if (sscanf(text.c_str() + close + 1, " %c %d %d %d", state, &ppid, &group, &sid) != 4) {
    return false;
  }
  *session = sid;
  return true;
}

// Kills the live members of the session once; true when it killed any.
bool KillRound(pid_t session, pid_t spare) {
  veldos::UniqueDir proc = veldos::OpenDirectory("/proc");
  if (!proc.Valid()) return false;
  bool killed = false;
  const pid_t self = getpid();
  while (struct dirent* entry = readdir(proc.Get())) {
    char* end = nullptr;
    long value = strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || value <= 1) continue;
    pid_t pid = static_cast<pid_t>(value);
    char state = 0;
    pid_t sid = 0;
    if (pid == self || pid == spare || !ReadStat(pid, &state, &sid)) continue;
    if (sid != session || state == 'Z' || state == 'X') continue;
    if (kill(pid, SIGKILL) == 0) killed = true;
  }
  return killed;
}

}  // namespace

void KillSession(pid_t session, pid_t spare) {
  if (session <= 1) return;
  for (int round = 0; round < kMaxRounds && KillRound(session, spare); ++round) {
  }
}

}  // namespace veldwebapi
