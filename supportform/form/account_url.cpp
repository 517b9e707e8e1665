#include "form/account_url.h"

#include <string.h>
#include <veld/account.h>

#include "form/form_names.h"
#include "form/form_settings.h"

std::string GetAccountServerUrl() {
  VELD_MYQV_SERVER_CONFIG config;
  memset(&config, 0, sizeof(config));
  if (VELDMYQVServerConfigGet(&config) >= 0) {
    config.szBaseUrl[sizeof(config.szBaseUrl) - 1] = '\0';
    return config.szBaseUrl;
  }
  std::string url;
  supportform::form::ReadFormSetting(supportform::form::kDefaultAccountUrlKey, url);
  return url;
}
