// The settings keys, files, endpoint and program of the support form, named
// once. The module's own settings file is kModuleSettingsFile.
#ifndef SF_FORM_NAMES_H_
#define SF_FORM_NAMES_H_

#include "module/frame/shared_names.h"

namespace supportform::form {

// The support server's base URL setting and its create endpoint are
// shared_names.h's (the bundle module probes the server too).
using ::supportform::kDefaultAccountUrlKey;
using ::supportform::kSupportCreatePath;

// Key of kModuleSettingsFile, without a built-in value:
//   The 16-character constant shared with the support server that goes
//   into every request token.
inline constexpr char kFormConstantKey[] = "form_key";

// The system settings that name the device: its model (VeldConf::Def) and
// its system version (VeldConf::Info).
inline constexpr char kModelNameKey[] = "upnpmodelname";
inline constexpr char kSystemVersionKey[] = "ver";

// The build phase is the key kBuildPhaseKey of kVersionFile.
inline constexpr char kVersionFile[] = "/etc.defaults/VERSION";
inline constexpr char kBuildPhaseKey[] = "buildphase";

// Shows a background request's outcome on a user's desktop.
inline constexpr char kNotifierProgram[] = "/usr/veld/bin/veldtxonotify";

}  // namespace supportform::form

#endif  // SF_FORM_NAMES_H_
