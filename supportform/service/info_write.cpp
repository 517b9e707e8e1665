/*
 * Writes single device settings with the effective ids switched to root; the return stays outside
 * the macro pair, because leaving between the two halves would skip restoring the ids.
 */
#include "service/info_write.h"

#include <veld/sys.h>

#include "module/privilege.h"

namespace {
const char kInfoLineFormat[] = "%s=\"%s\"\n";
}  // namespace

namespace supportform::service {

int SetInfoKeyAsRoot(const char* key, const char* value) {
  int ret;
  ENTERCriticalSection;
  ret = VLIBCINFOSetKeyValue(key, value);
  LEAVECriticalSection;
  return ret;
}

int SetInfoLineAsRoot(const char* key, const char* value) {
  int ret;
  ENTERCriticalSection;
  ret = VLIBCFileSetKeyValue(VELD_INFO_CONF, key, value, kInfoLineFormat);
  LEAVECriticalSection;
  return ret;
}

}  // namespace supportform::service
