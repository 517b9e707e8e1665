// The remote support channel carried by the relay daemon: opening records
// the expiry in /etc/veldinfo.conf and keeps one scheduler task that runs the
// channel checker shortly after it; closing clears both.
#ifndef SUPPORTFORMUTIL_H_
#define SUPPORTFORMUTIL_H_

#include <veld/scheduler.h>

class SUPPORTFORMUtil {
 public:
  // 0 once the channel is started and its expiry recorded; -1 when the
  // daemon command or the key write failed. Expiry task problems are logged
  // and leave the result at 0.
  static int turnOnSupportChannel();
  // 0 once the channel is stopped and its expiry cleared; -1 when the daemon
  // command or the key write failed.
  static int turnOffSupportChannel();
};

// Scheduler filter: 1 for tasks whose app is exactly
// "VELD.ULA.SupportChannel.Expire", else 0.
extern "C" int is_expire_task(VELD_SCHED_TASK* task);

#endif  // SUPPORTFORMUTIL_H_
