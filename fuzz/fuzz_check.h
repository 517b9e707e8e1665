// What every fuzz target shares: a check that stops the run with a message
// (libFuzzer then saves the input that broke it), and input split into
// pieces.
#ifndef VELD_FUZZ_CHECK_H_
#define VELD_FUZZ_CHECK_H_

#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#define FUZZ_CHECK(cond)                                                          \
  do {                                                                            \
    if (!(cond)) {                                                                \
      fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond); \
      abort();                                                                    \
    }                                                                             \
  } while (0)

namespace veldfuzz {

// The input cut at every `separator` byte (a last piece without one counts).
inline std::vector<std::string> Split(const uint8_t* data, size_t size, char separator) {
  std::vector<std::string> pieces;
  std::string piece;
  for (size_t i = 0; i < size; ++i) {
    if (static_cast<char>(data[i]) == separator) {
      pieces.push_back(piece);
      piece.clear();
    } else {
      piece += static_cast<char>(data[i]);
    }
  }
  if (!piece.empty()) pieces.push_back(piece);
  return pieces;
}

}  // namespace veldfuzz

#endif  // VELD_FUZZ_CHECK_H_
