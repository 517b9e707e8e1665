/*
 * Turns four debug facilities on or off by running a program for each and recording the state
 * through the root writers of info_write. The stored settings are the only memory of what is on,
 * and each function compares against them first. Where the program runs before the key is written,
 * a failed run leaves the old key, so the next call tries again.
 */
#include "service/debug_switches.h"

#include <stdio.h>
#include <veld/sys.h>

#include "module/sf_log.h"
#include "service/debug_settings.h"
#include "service/info_write.h"
#include "service/service_names.h"
#include "supportform_util/channel_names.h"

using supportform::channel::kRelayServiceName;
using namespace supportform::service;

namespace {

const char* YesNo(bool on) { return on ? "yes" : "no"; }

}  // namespace

int SetLogLevelUp(bool on) {
  if (IsInfoFlagOn(kLogLevelKey) == on) {
    return 0;
  }
  if (on) {
    char szLevel[1024] = {0};
    snprintf(szLevel, sizeof(szLevel), "%d", 7);
    if (VLIBCExec(kAdjustKernLevelProgram, szLevel, NULL, NULL, NULL) < 0) {
      SF_LOG("failed to change log level");
      return -1;
    }
  } else if (VLIBCExec(kAdjustKernLevelProgram, NULL, NULL, NULL, NULL) < 0) {
    SF_LOG("failed to reset log level");
    return -1;
  }
  // The relay daemon picks up the new kernel log level only on reload.
  if (VLIBServiceIsRunning(kRelayServiceName) && VLIBServiceReload(kRelayServiceName) < 0) {
    // Not fatal: the level itself has changed by now, so the key below is still written.
    SF_LOG("failed to reload veldrelayd");
  }
  return SetInfoKeyAsRoot(kLogLevelKey, YesNo(on));
}

int SetHibernationDebug(bool on, int level) {
  // Both values must match to skip the work, so a new level alone, say from 1 to 2, still goes
  // through.
  if (IsInfoFlagOn(kHibernationKey) == on && GetHibernationDebugLevel() == level) {
    return 0;
  }
  if (SetInfoKeyAsRoot(kHibernationKey, YesNo(on)) < 0) {
    SF_LOG("failed to edit config file");
    return -1;
  }
  char szLevel[1024] = {0};
  snprintf(szLevel, sizeof(szLevel), "%d", level);
  if (SetInfoLineAsRoot(kHibernationLevelKey, szLevel) < 0) {
    SF_LOG("failed to edit config file");
    return -1;
  }
  if (VLIBCExec(kHibernationDebugProgram, NULL, NULL, NULL, NULL) < 0) {
    SF_LOG("failed to start hibernation debug");
  }
  return 0;
}

int SetSysStatDump(bool on) {
  if (IsInfoFlagOn(kSysStatDumpKey) == on) {
    return 0;
  }
  char szAction[1024] = {0};
  snprintf(szAction, sizeof(szAction), "%s", on ? "enable" : "disable");
  if (VLIBCExec(kSystemDumpProgram, szAction, NULL, NULL, NULL) < 0) {
    SF_LOG("failed to start system dump service");
    return -1;
  }
  return SetInfoKeyAsRoot(kSysStatDumpKey, YesNo(on));
}

int SetFanDebug(bool on) {
  if (IsFanDebugEnabled() == on) {
    return 0;
  }
  // IsFanDebugEnabled reads these back as hexadecimal: "0x03" gives 3, which is on, and "0x00"
  // gives 0, which is off.
  const int written = SetInfoLineAsRoot(kFanDebugKey, on ? "0x03" : "0x00");
  if (written < 0) {
    SF_LOG("failed to edit config file");
    return written;
  }
  const int ret = VLIBCExec(kFanDebugProgram, NULL, NULL, NULL, NULL);
  if (ret < 0) {
    SF_LOG("failed to start fan debug");
  }
  return ret;
}
