// Bytes as lowercase hex digits: how the test module hands uploaded files'
// exact bytes back in its JSON answers.
#ifndef VELD_TESTS_HOST_HEX_TEXT_H_
#define VELD_TESTS_HOST_HEX_TEXT_H_

#include <string>

namespace hosttest {

inline std::string HexText(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

}  // namespace hosttest

#endif  // VELD_TESTS_HOST_HEX_TEXT_H_
