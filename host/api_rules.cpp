#include "api_rules.h"

namespace veldhost {
namespace {

struct ApiMethod {
  const char* api;
  const char* method;
};

// Methods that change the device or start work. Only a POST calls them, so
// an image, a link or a frame of another page never does.
const ApiMethod kStateChanging[] = {
    {"VELD.Core.SupportForm.Service", "set"},
    {"VELD.Core.SupportForm.Service", "set_log_gen"},
    {"VELD.Core.SupportForm.Log", "collect"},
    {"VELD.Core.SupportForm.Form", "upload"},
    {"VELD.Core.SupportForm.Bundle", "delete"},
    {"VELD.Core.SupportForm.Bundle", "cancel"},
    {"VELD.API.Auth.Key", "grant"},
};

// The support centre's APIs: what they show and change is the device's
// own, for its administrators only.
const char* const kAdministratorsOnly[] = {
    "VELD.Core.SupportForm.Service",
    "VELD.Core.SupportForm.Log",
    "VELD.Core.SupportForm.Form",
    "VELD.Core.SupportForm.Bundle",
};

}  // namespace

bool ChangesState(const std::string& api, const std::string& method) {
  for (const ApiMethod& entry : kStateChanging) {
    if (api == entry.api && method == entry.method) return true;
  }
  return false;
}

bool IsForAdministratorsOnly(const std::string& api) {
  for (const char* entry : kAdministratorsOnly) {
    if (api == entry) return true;
  }
  return false;
}

bool ComesFromThePage(const httplib::Request& req) {
  if (req.has_header("Origin")) return true;
  return req.get_header_value("Sec-Fetch-Site") == "same-origin" &&
         req.get_header_value("X-Veld-Request") == "1";
}

}  // namespace veldhost
