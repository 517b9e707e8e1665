// The settings, scheduler task and program of the bundle module, named once.
// The archives, their sidecars and the collect tasks are the support centre's
// (log_names.h); the settings file is shared_names.h's.
#ifndef SUPPORT_BUNDLES_NAMES_H_
#define SUPPORT_BUNDLES_NAMES_H_

namespace supportbundles {

// Key of the support centre's settings file: how many hours a finished
// bundle is kept.
inline constexpr char kMaxAgeKey[] = "bundle_max_age_hours";

// The app name of the scheduler task that runs veld-bundle-expire.
inline constexpr char kExpiryTaskApp[] = "VELD.Core.SupportForm.Bundle.Expire";

// veld-bundle-expire, from the folder the module lies in.
inline constexpr char kExpiryProgramFromLibDir[] = "/../bin/veld-bundle-expire";

}  // namespace supportbundles

#endif  // SUPPORT_BUNDLES_NAMES_H_
