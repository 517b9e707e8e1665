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

}  // namespace

bool ReadProcStat(pid_t pid, ProcStat* stat) {
  std::string text;
  if (!ReadWholeFile("/proc/" + std::to_string(pid) + "/stat", &text).Ok()) return false;
  size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  int ppid = 0, group = 0, sid = 0;
  unsigned long long start = 0;
  // Fields 3 to 6, then 7 to 21 skipped, then 22: the start time.
  if (sscanf(text.c_str() + close + 1,
             " %c %d %d %d %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu",
             &stat->state, &ppid, &group, &sid, &start) != 5) {
    return false;
  }
  stat->session = sid;
  stat->startTicks = start;
  return true;
}

namespace {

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
    ProcStat stat;
    if (pid == self || pid == spare || !ReadProcStat(pid, &stat)) continue;
    if (stat.session != session || stat.state == 'Z' || stat.state == 'X') continue;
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
