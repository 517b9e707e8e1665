// The module's own settings file, "/etc/veld/supportform.conf":
//   default_account_url  base URL of the vendor account service used when
//                        the account library has none configured
//                        (for example "https://account.example")
//   form_key             the 16-character constant shared with the support
//                        server that goes into every request token
// Neither has a built-in value.
#ifndef SF_FORM_SETTINGS_H_
#define SF_FORM_SETTINGS_H_

#include <string>

#define SF_FORM_CONF "/etc/veld/supportform.conf"
#define SF_FORM_KEY_DEFAULT_ACCOUNT_URL "default_account_url"
#define SF_FORM_KEY_FORM_KEY "form_key"

// 0 and the value in `out` when the key holds a non-empty value; -1 (out
// unchanged) when the file or key is absent, empty or unreadable.
int ReadFormSetting(const char* key, std::string& out);

#endif  // SF_FORM_SETTINGS_H_
