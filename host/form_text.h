// application/x-www-form-urlencoded text: "a=1&b=x+y%21" into its fields.
#ifndef VELD_HOST_FORM_TEXT_H_
#define VELD_HOST_FORM_TEXT_H_

#include <string>
#include <utility>
#include <vector>

namespace veldhost {

// The fields in arrival order. '+' is a blank and %XX the byte XX; a
// broken escape stays as it was written. The value is everything after the
// first '=' ("" without one); fields with an empty name are skipped.
std::vector<std::pair<std::string, std::string>> DecodeFormText(const std::string& text);

}  // namespace veldhost

#endif  // VELD_HOST_FORM_TEXT_H_
