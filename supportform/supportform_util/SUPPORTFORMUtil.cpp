// Opens and closes the remote support channel by running the relay daemon, and keeps the recorded
// expiry and the scheduler in step with it. Both directions take the same order: daemon command,
// then the settings key written as root, then the scheduler tasks. A failure in the first two
// returns -1 and skips the rest, while scheduler trouble is only logged. Both find the channel's
// tasks through the filter is_expire_task.
#define SF_SOURCE_UNIT "supportform_util"

#include "supportform_util/SUPPORTFORMUtil.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <veld/scheduler.h>
#include <veld/sys.h>

#include "module/privilege.h"
#include "module/sf_log.h"
#include "supportform_util/channel_names.h"

using namespace supportform::channel;

namespace {

const unsigned long long kDefaultIntervalSeconds = 1209600;  // 14 days
// The checker runs in the minute that holds this moment after the expiry.
const time_t kCheckDelaySeconds = 120;

int setInfoKeyValueAsRoot(const char* key, const char* value) {
  int ret = -1;
  IF_RUN_AS(0, 0) { ret = VLIBCINFOSetKeyValue(key, value) < 0 ? -1 : 0; }
  return ret;
}

unsigned long long ChannelInterval() {
  char szInterval[64];
  memset(szInterval, 0, sizeof(szInterval));
  if (VLIBCFileGetKeyValue(VELD_INFO_CONF, kChannelIntervalKey, szInterval, sizeof(szInterval), 0) >
      0) {
    // Base 0 accepts decimal and hexadecimal, so "86400" and "0x15180" both mean one day.
    return strtoull(szInterval, nullptr, 0);
  }
  return kDefaultIntervalSeconds;
}

// Fills `task` to run the channel checker once at the minute of `runAt`.
bool FillExpireTask(VELD_SCHED_TASK* task, time_t runAt) {
  struct tm local;
  if (localtime_r(&runAt, &local) == nullptr) return false;
  // The chain stops at the first setter that fails. Saving stands last, so a partly filled task is
  // not stored.
  return VELDSchedCTaskSetOnce(task, 1) >= 0 && VELDSchedCTaskSetState(task, 1) >= 0 &&
         VELDSchedCTaskSetListable(task, 0) >= 0 && VELDSchedCTaskSetOwner(task, 0) >= 0 &&
         VELDSchedCTaskSetStartYear(task, local.tm_year + 1900) >= 0 &&
         VELDSchedCTaskSetStartMonth(task, local.tm_mon + 1) >= 0 &&
         VELDSchedCTaskSetStartDay(task, local.tm_mday) >= 0 &&
         VELDSchedCTaskSetRunHour(task, local.tm_hour) >= 0 &&
         VELDSchedCTaskSetRunMin(task, local.tm_min) >= 0 &&
         VELDSchedCTaskSetApp(task, kExpireTaskApp) >= 0 &&
         VELDSchedCTaskSetCommand(task, kChannelChecker) >= 0 && VELDSchedTaskSave(task) >= 0;
}

// Reuses the first listed expiry task, or creates one. Failures are logged
// only: the channel is open either way.
void ScheduleExpireTask(unsigned long long expire) {
  veldsched::TaskList list;
  if (VELDSchedTaskListGet(list.Address(), is_expire_task) < 0) {
    SF_LOG("VELDSchedTaskListGet failed. ");
    return;
  }
  if (list.Head() == nullptr) {
    list.Reset(VELDSchedTaskAlloc());
    if (list.Head() == nullptr || VELDSchedTaskLoad(-1, list.Head()) < 0) {
      SF_LOG("VELDSchedTaskAlloc failed. ");
      return;
    }
  }
  // The scheduler takes whole minutes. An expiry at 12:00:30 gives 12:02:30, and the task runs at
  // 12:02, 90 seconds after the expiry; without the delay it would run at 12:00, before it.
  const time_t runAt = static_cast<time_t>(expire) + kCheckDelaySeconds;
  if (!FillExpireTask(list.Head(), runAt)) SF_LOG("failed to set expire task. ");
}

void RemoveExpireTasks() {
  veldsched::TaskList list;
  if (VELDSchedTaskListGet(list.Address(), is_expire_task) < 0) {
    SF_LOG("VELDSchedTaskListGet failed. ");
    return;
  }
  // Goes through every matching task, although opening reuses just the first one.
  for (VELD_SCHED_TASK* task = list.Head(); task != nullptr; task = VELDSchedTaskNext(task)) {
    int id = -1;
    if (VELDSchedCTaskGetID(&id, task) < 0 || VELDSchedTaskRemove(id) < 0) {
      SF_LOG("failed to remove expire task. ");
      return;
    }
  }
}

}  // namespace

int SUPPORTFORMUtil::turnOnSupportChannel() {
  const unsigned long long interval = ChannelInterval();
  // Taken before the daemon starts, so the time its start needs does not lengthen the recorded
  // lifetime.
  const unsigned long long expire = static_cast<unsigned long long>(time(nullptr)) + interval;
  char szExpire[64];
  memset(szExpire, 0, sizeof(szExpire));
  snprintf(szExpire, sizeof(szExpire), "%llu", expire);

  if (VLIBCExec(kRelayDaemon, "--support", "on", nullptr, nullptr) < 0) {
    SF_LOG("fail to start support channel");
    return -1;
  }
  if (setInfoKeyValueAsRoot(kChannelExpireKey, szExpire) < 0) {
    SF_LOG("fail to VLIBCINFOSetKeyValue");
    return -1;
  }
  ScheduleExpireTask(expire);
  return 0;
}

int SUPPORTFORMUtil::turnOffSupportChannel() {
  if (VLIBCExec(kRelayDaemon, "--support", "off", nullptr, nullptr) < 0) {
    SF_LOG("fail to stop support channel");
    return -1;
  }
  // The get handler reads the emptied key as 0, so a channel still reported "on" afterwards counts
  // as expired there.
  if (setInfoKeyValueAsRoot(kChannelExpireKey, "") < 0) {
    SF_LOG("fail to VLIBCINFOSetKeyValue");
    return -1;
  }
  RemoveExpireTasks();
  return 0;
}

extern "C" int is_expire_task(VELD_SCHED_TASK* task) {
  char szApp[64];
  memset(szApp, 0, sizeof(szApp));
  // The result is not checked: if the lookup leaves the zeroed buffer untouched, the empty text
  // differs from the app name and the task is not matched.
  VELDSchedCTaskGetApp(szApp, sizeof(szApp), task);
  return strcmp(szApp, kExpireTaskApp) == 0 ? 1 : 0;
}
