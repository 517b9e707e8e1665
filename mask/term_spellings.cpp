#include "term_spellings.h"

#include <stdint.h>

#include <algorithm>
#include <utility>

#include "escaped_text.h"
#include "letter_case.h"
#include "text_encoding.h"

namespace veldmask {

namespace {

// A small letter with an accent, as its letter and the combining mark that
// stands after the letter in decomposed text ("u" U+0308 for "ü"). Their
// capitals come apart the same way, so a name's small letters are enough:
// the masker compares letters in any case.
struct Accented {
  uint16_t composed;
  uint16_t letter;  // itself accented for the letters with two marks
  uint16_t mark;
};
constexpr Accented kAccented[] = {
    // Latin-1 Supplement.
    {0xe0, 'a', 0x300},
    {0xe1, 'a', 0x301},
    {0xe2, 'a', 0x302},
    {0xe3, 'a', 0x303},
    {0xe4, 'a', 0x308},
    {0xe5, 'a', 0x30a},
    {0xe7, 'c', 0x327},
    {0xe8, 'e', 0x300},
    {0xe9, 'e', 0x301},
    {0xea, 'e', 0x302},
    {0xeb, 'e', 0x308},
    {0xec, 'i', 0x300},
    {0xed, 'i', 0x301},
    {0xee, 'i', 0x302},
    {0xef, 'i', 0x308},
    {0xf1, 'n', 0x303},
    {0xf2, 'o', 0x300},
    {0xf3, 'o', 0x301},
    {0xf4, 'o', 0x302},
    {0xf5, 'o', 0x303},
    {0xf6, 'o', 0x308},
    {0xf9, 'u', 0x300},
    {0xfa, 'u', 0x301},
    {0xfb, 'u', 0x302},
    {0xfc, 'u', 0x308},
    {0xfd, 'y', 0x301},
    {0xff, 'y', 0x308},
    // Latin Extended-A; 'İ' is "I" U+0307, which stays so in small letters.
    {0x101, 'a', 0x304},
    {0x103, 'a', 0x306},
    {0x105, 'a', 0x328},
    {0x107, 'c', 0x301},
    {0x109, 'c', 0x302},
    {0x10b, 'c', 0x307},
    {0x10d, 'c', 0x30c},
    {0x10f, 'd', 0x30c},
    {0x113, 'e', 0x304},
    {0x115, 'e', 0x306},
    {0x117, 'e', 0x307},
    {0x119, 'e', 0x328},
    {0x11b, 'e', 0x30c},
    {0x11d, 'g', 0x302},
    {0x11f, 'g', 0x306},
    {0x121, 'g', 0x307},
    {0x123, 'g', 0x327},
    {0x125, 'h', 0x302},
    {0x129, 'i', 0x303},
    {0x12b, 'i', 0x304},
    {0x12d, 'i', 0x306},
    {0x12f, 'i', 0x328},
    {0x130, 'i', 0x307},
    {0x135, 'j', 0x302},
    {0x137, 'k', 0x327},
    {0x13a, 'l', 0x301},
    {0x13c, 'l', 0x327},
    {0x13e, 'l', 0x30c},
    {0x144, 'n', 0x301},
    {0x146, 'n', 0x327},
    {0x148, 'n', 0x30c},
    {0x14d, 'o', 0x304},
    {0x14f, 'o', 0x306},
    {0x151, 'o', 0x30b},
    {0x155, 'r', 0x301},
    {0x157, 'r', 0x327},
    {0x159, 'r', 0x30c},
    {0x15b, 's', 0x301},
    {0x15d, 's', 0x302},
    {0x15f, 's', 0x327},
    {0x161, 's', 0x30c},
    {0x163, 't', 0x327},
    {0x165, 't', 0x30c},
    {0x169, 'u', 0x303},
    {0x16b, 'u', 0x304},
    {0x16d, 'u', 0x306},
    {0x16f, 'u', 0x30a},
    {0x171, 'u', 0x30b},
    {0x173, 'u', 0x328},
    {0x175, 'w', 0x302},
    {0x177, 'y', 0x302},
    {0x17a, 'z', 0x301},
    {0x17c, 'z', 0x307},
    {0x17e, 'z', 0x30c},
    // Latin Extended-B (Vietnamese, Pinyin, Romanian, ...).
    {0x1a1, 'o', 0x31b},
    {0x1b0, 'u', 0x31b},
    {0x1ce, 'a', 0x30c},
    {0x1d0, 'i', 0x30c},
    {0x1d2, 'o', 0x30c},
    {0x1d4, 'u', 0x30c},
    {0x1d6, 0xfc, 0x304},
    {0x1d8, 0xfc, 0x301},
    {0x1da, 0xfc, 0x30c},
    {0x1dc, 0xfc, 0x300},
    {0x1df, 0xe4, 0x304},
    {0x1e1, 0x227, 0x304},
    {0x1e3, 0xe6, 0x304},
    {0x1e7, 'g', 0x30c},
    {0x1e9, 'k', 0x30c},
    {0x1eb, 'o', 0x328},
    {0x1ed, 0x1eb, 0x304},
    {0x1ef, 0x292, 0x30c},
    {0x1f0, 'j', 0x30c},
    {0x1f5, 'g', 0x301},
    {0x1f9, 'n', 0x300},
    {0x1fb, 0xe5, 0x301},
    {0x1fd, 0xe6, 0x301},
    {0x1ff, 0xf8, 0x301},
    {0x201, 'a', 0x30f},
    {0x203, 'a', 0x311},
    {0x205, 'e', 0x30f},
    {0x207, 'e', 0x311},
    {0x209, 'i', 0x30f},
    {0x20b, 'i', 0x311},
    {0x20d, 'o', 0x30f},
    {0x20f, 'o', 0x311},
    {0x211, 'r', 0x30f},
    {0x213, 'r', 0x311},
    {0x215, 'u', 0x30f},
    {0x217, 'u', 0x311},
    {0x219, 's', 0x326},
    {0x21b, 't', 0x326},
    {0x21f, 'h', 0x30c},
    {0x227, 'a', 0x307},
    {0x229, 'e', 0x327},
    {0x22b, 0xf6, 0x304},
    {0x22d, 0xf5, 0x304},
    {0x22f, 'o', 0x307},
    {0x231, 0x22f, 0x304},
    {0x233, 'y', 0x304},
    // Greek: tonos and dialytika.
    {0x3ac, 0x3b1, 0x301},
    {0x3ad, 0x3b5, 0x301},
    {0x3ae, 0x3b7, 0x301},
    {0x3af, 0x3b9, 0x301},
    {0x3cc, 0x3bf, 0x301},
    {0x3cd, 0x3c5, 0x301},
    {0x3ce, 0x3c9, 0x301},
    {0x3ca, 0x3b9, 0x308},
    {0x3cb, 0x3c5, 0x308},
    {0x390, 0x3ca, 0x301},
    {0x3b0, 0x3cb, 0x301},
    // Cyrillic.
    {0x450, 0x435, 0x300},
    {0x451, 0x435, 0x308},
    {0x453, 0x433, 0x301},
    {0x457, 0x456, 0x308},
    {0x45c, 0x43a, 0x301},
    {0x45d, 0x438, 0x300},
    {0x45e, 0x443, 0x306},
    {0x439, 0x438, 0x306},
    {0x477, 0x475, 0x30f},
    {0x4c2, 0x436, 0x306},
    {0x4d1, 0x430, 0x306},
    {0x4d3, 0x430, 0x308},
    {0x4d7, 0x435, 0x306},
    {0x4db, 0x4d9, 0x308},
    {0x4dd, 0x436, 0x308},
    {0x4df, 0x437, 0x308},
    {0x4e3, 0x438, 0x304},
    {0x4e5, 0x438, 0x308},
    {0x4e7, 0x43e, 0x308},
    {0x4eb, 0x4e9, 0x308},
    {0x4ed, 0x44d, 0x308},
    {0x4ef, 0x443, 0x304},
    {0x4f1, 0x443, 0x308},
    {0x4f3, 0x443, 0x30b},
    {0x4f5, 0x447, 0x308},
    {0x4f9, 0x44b, 0x308},
};

// Letters whose other case is longer or shorter in bytes, or another
// letter: each is also spelled as what logs write for it in capitals or
// plain ASCII ("GROSS" and "GROẞ" for "groß", "ISMAIL" for "İsmail",
// "IŞIK" for "ışık"). Some of these spellings are ordinary words: masking
// one too many is the safe side.
constexpr uint32_t kCapitalSharpS = 0x1e9e;
struct OtherLetters {
  uint32_t letter;
  std::vector<uint32_t> others[2];
};
const OtherLetters kOtherLetters[] = {
    {0xdf, {{kCapitalSharpS}, {'s', 's'}}},  // ß
    {0x130, {{'i'}, {}}},                    // İ
    {0x131, {{'i'}, {}}},                    // ı
    {0x17f, {{'s'}, {}}},                    // ſ
};

// No name of a person holds more letters of those than this many
// spellings cover; beyond them the first letters get theirs.
constexpr size_t kMaxLetterChoices = 16;

std::string Utf8Of(const std::vector<uint32_t>& text) {
  std::string out;
  for (uint32_t c : text) AppendUtf8(c, out);
  return out;
}

// `text` in small letters, its accents one with their letters.
std::vector<uint32_t> SmallComposed(const std::vector<uint32_t>& text) {
  std::vector<uint32_t> out;
  for (uint32_t c : text) {
    c = c == kCapitalSharpS ? 0xdf : SmallLetter(c);
    auto composes = [&](const Accented& a) { return a.letter == out.back() && a.mark == c; };
    const Accented* a = out.empty()
                            ? std::end(kAccented)
                            : std::find_if(std::begin(kAccented), std::end(kAccented), composes);
    if (a != std::end(kAccented)) {
      out.back() = a->composed;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void AppendDecomposed(uint32_t c, std::vector<uint32_t>& out) {
  auto a = std::find_if(std::begin(kAccented), std::end(kAccented),
                        [&](const Accented& accented) { return accented.composed == c; });
  if (a == std::end(kAccented)) {
    out.push_back(c);
    return;
  }
  AppendDecomposed(a->letter, out);
  out.push_back(a->mark);
}

std::vector<uint32_t> Decomposed(const std::vector<uint32_t>& text) {
  std::vector<uint32_t> out;
  for (uint32_t c : text) AppendDecomposed(c, out);
  return out;
}

// `text` with each letter of kOtherLetters in each of its spellings, up to
// kMaxLetterChoices texts; the first is `text` itself.
std::vector<std::vector<uint32_t>> LetterChoices(const std::vector<uint32_t>& text) {
  std::vector<std::vector<uint32_t>> choices = {{}};
  for (uint32_t c : text) {
    auto other = std::find_if(std::begin(kOtherLetters), std::end(kOtherLetters),
                              [&](const OtherLetters& o) { return o.letter == c; });
    size_t before = choices.size();
    for (size_t i = 0; i < before; ++i) {
      if (other != std::end(kOtherLetters)) {
        for (const std::vector<uint32_t>& spelling : other->others) {
          if (spelling.empty() || choices.size() >= kMaxLetterChoices) continue;
          std::vector<uint32_t> spelled = choices[i];
          spelled.insert(spelled.end(), spelling.begin(), spelling.end());
          choices.push_back(std::move(spelled));
        }
      }
      choices[i].push_back(c);
    }
  }
  return choices;
}

}  // namespace

std::vector<Spelling> OtherSpellings(const std::string& name) {
  if (std::all_of(name.begin(), name.end(), [](char c) { return (c & 0x80) == 0; })) return {};
  std::vector<uint32_t> text;
  if (!DecodeUtf8(name, text)) {  // a Latin-1 name
    text.assign(name.begin(), name.end());
    for (uint32_t& c : text) c &= 0xff;
  }
  std::vector<Spelling> spellings;
  for (const std::vector<uint32_t>& choice : LetterChoices(SmallComposed(text))) {
    spellings.push_back({Utf8Of(choice), false});
    spellings.push_back({Utf8Of(Decomposed(choice)), false});
    if (std::all_of(choice.begin(), choice.end(), [](uint32_t c) { return c <= 0xff; })) {
      spellings.push_back({std::string(choice.begin(), choice.end()), true});
    }
  }
  // The name's own spelling, and the same spelling twice, go.
  LetterForm ownForm = FormOf(name, false);
  std::string own = SmallLetters(name, ownForm);
  std::vector<Spelling> others;
  for (Spelling& spelling : spellings) {
    bool same = FormOf(spelling.text, spelling.latin1) == ownForm && spelling.text == own;
    bool known = std::any_of(others.begin(), others.end(),
                             [&](const Spelling& s) { return s.text == spelling.text; });
    if (!same && !known) others.push_back(std::move(spelling));
  }
  return others;
}

void AddOtherSpellings(std::vector<Term>& terms) {
  size_t own = terms.size();
  for (size_t i = 0; i < own; ++i) {
    for (Spelling& spelling : OtherSpellings(terms[i].text)) {
      terms.push_back({terms[i].kind, std::move(spelling.text), terms[i].text, spelling.latin1});
    }
    // A URL escapes a share's blank and a name's letters beyond ASCII
    // ("smb://nas/Alice%20Private", "user=j%C3%BCrgen").
    std::string url;
    AppendEscaped(url, terms[i].text, Escape::kUrl);
    if (url.size() != terms[i].text.size() && !terms[i].latin1) {
      terms.push_back({terms[i].kind, std::move(url), terms[i].text});
    }
  }
}

}  // namespace veldmask
