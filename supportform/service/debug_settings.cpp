#include "service/debug_settings.h"

#include <stdio.h>
#include <stdlib.h>
#include <veld/sys.h>

#include "module/sf_log.h"
#include "service/service_names.h"

using namespace supportform::service;

namespace {

// Reads `key` into `buf`; false when there is no value to convert. A file
// that cannot be read is logged, an absent key is not.
bool ReadDebugValue(const char* key, char* buf, size_t size) {
  const int ret = VLIBCFileGetKeyValue(VELD_INFO_CONF, key, buf, size, 0);
  if (ret < 0) {
    SF_LOG("failed to read config file");
    return false;
  }
  return ret > 0;
}

}  // namespace

namespace supportform::service {

bool IsInfoFlagOn(const char* key) {
  return VLIBCFileCheckKeyValue(VELD_INFO_CONF, key, "yes", 0) != 0;
}

}  // namespace supportform::service

int GetHibernationDebugLevel() {
  char szValue[1024] = {0};
  if (!ReadDebugValue(kHibernationLevelKey, szValue, sizeof(szValue))) {
    return 0;
  }
  int level = 0;
  if (sscanf(szValue, "%d", &level) != 1) {
    return 0;
  }
  return level;
}

bool IsFanDebugEnabled() {
  char szValue[1024] = {0};
  if (!ReadDebugValue(kFanDebugKey, szValue, sizeof(szValue))) {
    return false;
  }
  return strtol(szValue, NULL, 16) != 0;
}
