/*
 * Reads one setting from the form's file, treating empty as absent.
 */
#include "form_settings.h"

#include <veld/sys.h>

int ReadFormSetting(const char* key, std::string& out) {
  char value[1024] = {0};
  if (VLIBCFileGetKeyValue(SF_FORM_CONF, key, value, sizeof(value), 0) <= 0 || value[0] == '\0')
    return -1;
  out = value;
  return 0;
}
