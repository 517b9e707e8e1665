#include "form/form_settings.h"

#include <veld/sys.h>

#include "module/frame/shared_names.h"

namespace supportform::form {

int ReadFormSetting(const char* key, std::string& out) {
  char value[1024] = {0};
  if (VLIBCFileGetKeyValue(kModuleSettingsFile, key, value, sizeof(value), 0) <= 0 ||
      value[0] == '\0')
    return -1;
  out = value;
  return 0;
}

}  // namespace supportform::form
