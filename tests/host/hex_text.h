// Bytes as lowercase hex digits, and how the test module hands uploaded
// files' bytes back in its JSON answers.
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

// How the test module shows an uploaded file's bytes: in hex up to 1 MiB,
// beyond that by its length and its 64-bit FNV-1a hash (in hex).
inline std::string ContentsText(const std::string& bytes) {
  if (bytes.size() <= (1u << 20)) return HexText(bytes);
  unsigned long long hash = 14695981039346656037ull;
  for (unsigned char c : bytes) hash = (hash ^ c) * 1099511628211ull;
  std::string digest;
  for (int shift = 56; shift >= 0; shift -= 8) digest += static_cast<char>(hash >> shift);
  return std::to_string(bytes.size()) + " bytes, fnv1a64 " + HexText(digest);
}

}  // namespace hosttest

#endif  // VELD_TESTS_HOST_HEX_TEXT_H_
