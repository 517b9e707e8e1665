// Form "get" helpers.
#ifndef SF_FORM_GET_H_
#define SF_FORM_GET_H_

#include <json/json.h>

// Container edition: stores this unit's own serial number ("sn"), the host's
// hardware version text without a trailing line feed ("model") and the
// host's system version ("version") in `result`. -1 (logged) when one of
// the three cannot be read; `result` may then hold none of them.
int GetDTXOSupportInfo(Json::Value& result);

#endif  // SF_FORM_GET_H_
