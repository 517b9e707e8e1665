// VELDMYQVServerConfigGet: the account server's base URL from its settings.
#include <string.h>
#include <veld/account.h>
#include <veld/sys.h>

// Looks the URL up into a local buffer and copies it out only once it is known to be non-empty.
extern "C" int VELDMYQVServerConfigGet(VELD_MYQV_SERVER_CONFIG* config) {
  if (config == nullptr) {
    VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER, __FILE__, __LINE__);
    return -1;
  }
  char url[sizeof(config->szBaseUrl)] = {0};
  int found = VLIBCFileGetKeyValue(VELD_ACCOUNT_CONF, "base_url", url, sizeof(url), 0);
  if (found <= 0 || url[0] == '\0') {
    // Absent or empty counts as key not found; a negative result sets no code here.
    if (found >= 0)
      VLIBCErrSetOn(VLIBC_ERR_KEY_NOT_FOUND, VELD_ACCOUNT_CONF, 0, __FILE__, __LINE__);
    return -1;
  }
  memcpy(config->szBaseUrl, url, sizeof(url));
  return 0;
}
