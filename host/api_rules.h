// What the host requires of a call beyond a login, by API and method: the
// methods that change the device or start work, which only a POST may
// call, and the APIs only administrators may call. Every such rule lives
// in the tables of api_rules.cpp; a new method that changes anything is
// added there.
#ifndef VELD_HOST_API_RULES_H_
#define VELD_HOST_API_RULES_H_

#include <httplib.h>

#include <string>

#include "access.h"

namespace veldhost {

// True for a method that changes the device or starts work.
bool ChangesState(const std::string& api, const std::string& method);
// True for an API that only members of the administrators group may call.
bool IsForAdministratorsOnly(const std::string& api);

// True when a browser's request shows it comes from the page itself: an
// Origin header (the caller has checked it names this host), or, where a
// browser leaves Origin out, `Sec-Fetch-Site: same-origin` together with
// the page's own header `X-Veld-Request: 1`, which no form, image or frame
// of another page can send.
bool ComesFromThePage(const httplib::Request& req);

}  // namespace veldhost

#endif  // VELD_HOST_API_RULES_H_
