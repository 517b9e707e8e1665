/*
 * Delegates the lookup to the outcomes module and returns its result unchanged.
 */
#include "form/account_url.h"

#include "module/outcomes/service_probe.h"

std::string GetAccountServerUrl() { return supportform::outcomes::SupportServerBaseUrl(); }
