// Reading the module's own settings file (kModuleSettingsFile, keys in
// form_names.h).
#ifndef SF_FORM_SETTINGS_H_
#define SF_FORM_SETTINGS_H_

#include <string>

namespace supportform::form {

// 0 and the value in `out` when the key holds a non-empty value; -1 (out
// unchanged) when the file or key is absent, empty or unreadable.
int ReadFormSetting(const char* key, std::string& out);

}  // namespace supportform::form

#endif  // SF_FORM_SETTINGS_H_
