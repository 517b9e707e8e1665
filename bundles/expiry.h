// Expiry of old debug bundles, run by the scheduled task
// (veld-bundle-expire): archives older than the setting
// `bundle_max_age_hours` of /etc/veld/supportform.conf (default 72) are
// removed with their sidecars, and so are work directories whose build
// ended (failed or killed) and was last written that long ago, sidecars left
// without an archive or work directory, and the polling service's records of
// tasks that ended that long ago. What a running build writes is kept. A download that has
// the archive open reads on to its end: removing unlinks the name only.
#ifndef SUPPORT_BUNDLES_EXPIRY_H_
#define SUPPORT_BUNDLES_EXPIRY_H_

#include <time.h>

namespace supportbundles {

constexpr int kDefaultBundleMaxAgeHours = 72;

// The setting, or the default when it is absent or not a positive number
// of hours (logged).
int BundleMaxAgeHours();

struct ExpiryResult {
  int archives = 0;  // archives removed
  int records = 0;   // polling records removed
  int workDirs = 0;  // work directories removed
  int failures = 0;  // archives and work directories that could not be removed
};

// Removes what is older than `now` less the maximum age. The polling
// service's state directory is the framework's (VELD::SetStateDir).
ExpiryResult ExpireBundles(time_t now);

}  // namespace supportbundles

#endif  // SUPPORT_BUNDLES_EXPIRY_H_
