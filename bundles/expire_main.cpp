// veld-bundle-expire: the scheduled expiry of debug bundles (expiry.h).
//   veld-bundle-expire [--state DIR] [--now EPOCH]
// The clock is --now, else VELD_SCHED_NOW (the moment veld-scheduler
// run-due ran for), else the system's. Afterwards it schedules its next
// run. Exit status 0, or 1 when an archive could not be removed or the next
// run not scheduled.
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <syslog.h>
#include <unistd.h>
#include <veld/scheduler_clock.h>
#include <veld/webapi.h>

#include <string>

#include "expiry.h"
#include "expiry_task.h"

namespace supportbundles {
namespace {

int Usage() {
  fprintf(stderr, "usage: veld-bundle-expire [--state DIR] [--now EPOCH]\n");
  return 2;
}

}  // namespace
}  // namespace supportbundles

using namespace supportbundles;

int main(int argc, char** argv) {
  time_t now = time(nullptr);
  const char* clock = getenv(VELD_SCHED_NOW_VARIABLE);
  if (clock != nullptr && !VeldSchedParseEpoch(clock, &now)) now = time(nullptr);
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    if (i + 1 >= argc) return Usage();
    if (option == "--state") {
      VELD::SetStateDir(argv[++i]);
    } else if (option == "--now") {
      if (!VeldSchedParseEpoch(argv[++i], &now)) return Usage();
    } else {
      return Usage();
    }
  }
  openlog("veld-bundle-expire", LOG_PID, LOG_USER);
  ExpiryResult result = ExpireBundles(now);
  syslog(LOG_INFO, "%d expired bundles and %d task records removed", result.archives,
         result.records);
  char self[PATH_MAX] = {0};
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  // The next run counts from the real clock: a run-due --now far ahead
  // must not put the expiry off into the real future.
  int scheduled = n > 0 ? RegisterExpiryTask(std::string(self, static_cast<size_t>(n)),
                                             VELD::GetStateDir(), time(nullptr))
                        : -1;
  return result.failures == 0 && scheduled == 0 ? 0 : 1;
}
