/*
 * Picks the thread count from the system settings, falling back to the online cores when the key
 * gives no usable number.
 */
#include "zip_threads.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
#include <veld/sys.h>

namespace veldzip {
namespace {

const char kThreadsKey[] = "zip_threads";

int OnlineCores() {
  long cores = sysconf(_SC_NPROCESSORS_ONLN);
  return cores > 0 ? static_cast<int>(cores) : 1;
}

}  // namespace

int ZipThreads() {
  char value[64];
  if (VLIBCFileGetKeyValue(VELD_SYS_CONF, kThreadsKey, value, sizeof(value), 0) <= 0) {
    return OnlineCores();
  }
  char* end = nullptr;
  long threads = strtol(value, &end, 10);
  // The first test catches text without a number, the second a tail as in "4x"; the range is
  // checked before the cast to int.
  if (end == value || *end != '\0' || threads < 1 || threads > kMaxZipThreads) {
    fprintf(stderr, "zip warning: ignoring %s=\"%s\" in %s (not a number from 1 to %d)\n",
            kThreadsKey, value, VELD_SYS_CONF, kMaxZipThreads);
    return OnlineCores();
  }
  return static_cast<int>(threads);
}

}  // namespace veldzip
