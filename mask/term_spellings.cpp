#include "term_spellings.h"

#include <ctype.h>
#include <stdint.h>

#include <algorithm>

#include "text_encoding.h"

namespace veldmask {

namespace {

// The Latin-1 capitals with an accent, each as its letter and combining
// mark; the small letters are 0x20 above with the small letter.
struct Accented {
  uint32_t composed;
  char letter;
  uint32_t mark;
};
constexpr Accented kCapitals[] = {
    {0xc0, 'A', 0x300}, {0xc1, 'A', 0x301}, {0xc2, 'A', 0x302}, {0xc3, 'A', 0x303},
    {0xc4, 'A', 0x308}, {0xc5, 'A', 0x30a}, {0xc7, 'C', 0x327}, {0xc8, 'E', 0x300},
    {0xc9, 'E', 0x301}, {0xca, 'E', 0x302}, {0xcb, 'E', 0x308}, {0xcc, 'I', 0x300},
    {0xcd, 'I', 0x301}, {0xce, 'I', 0x302}, {0xcf, 'I', 0x308}, {0xd1, 'N', 0x303},
    {0xd2, 'O', 0x300}, {0xd3, 'O', 0x301}, {0xd4, 'O', 0x302}, {0xd5, 'O', 0x303},
    {0xd6, 'O', 0x308}, {0xd9, 'U', 0x300}, {0xda, 'U', 0x301}, {0xdb, 'U', 0x302},
    {0xdc, 'U', 0x308}, {0xdd, 'Y', 0x301},
};

// The accented letter `c` as letter and mark; false for any other.
bool Decomposed(uint32_t c, uint32_t& letter, uint32_t& mark) {
  if (c == 0xff) {  // ÿ: its capital is no Latin-1 letter
    letter = 'y';
    mark = 0x308;
    return true;
  }
  for (const Accented& a : kCapitals) {
    for (bool small : {false, true}) {
      if (c != a.composed + (small ? 0x20 : 0)) continue;
      letter = small ? static_cast<uint32_t>(tolower(a.letter)) : static_cast<uint32_t>(a.letter);
      mark = a.mark;
      return true;
    }
  }
  return false;
}

// The code points of UTF-8 `bytes`; false when they are no UTF-8.
bool DecodeUtf8(const std::string& bytes, std::vector<uint32_t>& out) {
  for (size_t i = 0; i < bytes.size();) {
    auto lead = static_cast<unsigned char>(bytes[i]);
    size_t n = lead < 0x80                   ? 1
               : lead >= 0xc2 && lead < 0xe0 ? 2
               : lead >= 0xe0 && lead < 0xf0 ? 3
               : lead >= 0xf0 && lead < 0xf5 ? 4
                                             : 0;
    if (n == 0 || i + n > bytes.size()) return false;
    uint32_t c = n == 1 ? lead : lead & (0xff >> (n + 1));
    for (size_t k = 1; k < n; ++k) {
      auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      c = c << 6 | (next & 0x3f);
    }
    out.push_back(c);
    i += n;
  }
  return true;
}

std::string Utf8Of(const std::vector<uint32_t>& text) {
  std::string out;
  for (uint32_t c : text) AppendUtf8(c, out);
  return out;
}

std::vector<uint32_t> Composed(const std::vector<uint32_t>& text) {
  std::vector<uint32_t> out;
  for (uint32_t c : text) {
    uint32_t composed = 0;
    for (uint32_t candidate = 0xc0; !out.empty() && candidate <= 0xff && !composed; ++candidate) {
      uint32_t letter, mark;
      if (Decomposed(candidate, letter, mark) && letter == out.back() && mark == c) {
        composed = candidate;
      }
    }
    if (composed) {
      out.back() = composed;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<uint32_t> DecomposedText(const std::vector<uint32_t>& text) {
  std::vector<uint32_t> out;
  for (uint32_t c : text) {
    uint32_t letter, mark;
    if (Decomposed(c, letter, mark)) {
      out.push_back(letter);
      out.push_back(mark);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// `text` with its accented Latin-1 letters in small (`letterCase` 1) or
// capital (-1) letters, or as it is (0).
std::vector<uint32_t> InCase(std::vector<uint32_t> text, int letterCase) {
  for (uint32_t& c : text) {
    uint32_t letter, mark;
    if (letterCase == 0 || c == 0xd7 || c == 0xf7 || !Decomposed(c, letter, mark)) continue;
    bool small = c >= 0xe0;
    if (letterCase > 0 && !small) c += 0x20;
    if (letterCase < 0 && small && c != 0xff) c -= 0x20;
  }
  return text;
}

}  // namespace

std::vector<std::string> OtherSpellings(const std::string& name) {
  if (std::all_of(name.begin(), name.end(), [](char c) { return (c & 0x80) == 0; })) return {};
  std::vector<uint32_t> text;
  if (!DecodeUtf8(name, text)) {  // a Latin-1 name
    text.assign(name.begin(), name.end());
    for (uint32_t& c : text) c &= 0xff;
  }
  // ASCII letters match in any case already; the accented ones are
  // spelled in small and in capital letters too ("JÜRGEN").
  std::vector<std::string> spellings;
  for (int letterCase : {0, 1, -1}) {
    std::vector<uint32_t> composed = InCase(Composed(text), letterCase);
    spellings.push_back(Utf8Of(composed));
    spellings.push_back(Utf8Of(DecomposedText(composed)));
    if (std::all_of(composed.begin(), composed.end(), [](uint32_t c) { return c <= 0xff; })) {
      spellings.emplace_back(composed.begin(), composed.end());
    }
  }
  std::vector<std::string> others;
  for (const std::string& spelling : spellings) {
    if (spelling != name && std::find(others.begin(), others.end(), spelling) == others.end()) {
      others.push_back(spelling);
    }
  }
  return others;
}

void AddOtherSpellings(std::vector<Term>& terms) {
  size_t own = terms.size();
  for (size_t i = 0; i < own; ++i) {
    for (std::string& spelling : OtherSpellings(terms[i].text)) {
      terms.push_back({terms[i].kind, std::move(spelling), terms[i].text});
    }
  }
}

}  // namespace veldmask
