/*
 * Folds capitals to small letters through one table, kSmall, which is filled at compile time from
 * the case runs and never written later, so threads may share it. FormOf chooses how a name's
 * bytes are read, SmallLetters folds the name in that form, and SameLetters and FirstBytes then
 * take the folded name with the same form. They fold only the text's side, so a name that was not
 * folded first would miss its matches.
 */
#include "letter_case.h"

#include <algorithm>

namespace veldmask {

namespace {

// Capitals from `first` to `last`, every `step`th, whose small letter is
// `delta` away.
struct CaseRun {
  uint16_t first;
  uint16_t last;
  // Signed, since a small letter can lie below its capital: 'Ÿ' at 0x178 goes to 0xff, a delta of
  // -121.
  int16_t delta;
  // 2 where capitals and small letters alternate: {0x139, 0x147, 1, 2} pairs 0x139 with 0x13a,
  // 0x13b with 0x13c, up to 0x147 with 0x148. A step of 1 there would also fold small letters into
  // the next capital.
  uint8_t step;
};

// The case pairs below kTwoByteLimit, capital -> small. Letters whose other
// case lies above it (IPA's 'ɐ' and Latin Extended-B's 'Ⱥ', whose partners
// are in Latin Extended-C) have none here.
constexpr CaseRun kCaseRuns[] = {
    {'A', 'Z', 32, 1},
    // Latin-1 Supplement ('×' at 0xd7 is no letter).
    {0xc0, 0xd6, 32, 1},
    {0xd8, 0xde, 32, 1},
    // Latin Extended-A: pairs, capital first; 'ĸ' and 'ŉ' have no capital.
    {0x100, 0x12e, 1, 2},
    {0x132, 0x136, 1, 2},
    {0x139, 0x147, 1, 2},
    {0x14a, 0x176, 1, 2},
    {0x178, 0x178, 0xff - 0x178, 1},  // 'Ÿ' -> 'ÿ'
    {0x179, 0x17d, 1, 2},
    // Latin Extended-B, whose capitals often pair with IPA letters.
    {0x181, 0x181, 0x253 - 0x181, 1},
    {0x182, 0x184, 1, 2},
    {0x186, 0x186, 0x254 - 0x186, 1},
    {0x187, 0x187, 1, 1},
    {0x189, 0x18a, 0x256 - 0x189, 1},
    {0x18b, 0x18b, 1, 1},
    {0x18e, 0x18e, 0x1dd - 0x18e, 1},
    {0x18f, 0x18f, 0x259 - 0x18f, 1},
    {0x190, 0x190, 0x25b - 0x190, 1},
    {0x191, 0x191, 1, 1},
    {0x193, 0x193, 0x260 - 0x193, 1},
    {0x194, 0x194, 0x263 - 0x194, 1},
    {0x196, 0x196, 0x269 - 0x196, 1},
    {0x197, 0x197, 0x268 - 0x197, 1},
    {0x198, 0x198, 1, 1},
    {0x19c, 0x19c, 0x26f - 0x19c, 1},
    {0x19d, 0x19d, 0x272 - 0x19d, 1},
    {0x19f, 0x19f, 0x275 - 0x19f, 1},
    {0x1a0, 0x1a4, 1, 2},
    {0x1a6, 0x1a6, 0x280 - 0x1a6, 1},
    {0x1a7, 0x1a7, 1, 1},
    {0x1a9, 0x1a9, 0x283 - 0x1a9, 1},
    {0x1ac, 0x1ac, 1, 1},
    {0x1ae, 0x1ae, 0x288 - 0x1ae, 1},
    {0x1af, 0x1af, 1, 1},
    {0x1b1, 0x1b2, 0x28a - 0x1b1, 1},
    {0x1b3, 0x1b5, 1, 2},
    {0x1b7, 0x1b7, 0x292 - 0x1b7, 1},
    {0x1b8, 0x1b8, 1, 1},
    {0x1bc, 0x1bc, 1, 1},
    // The digraphs 'Ǆ' 'ǅ' 'ǆ', 'Ǉ' 'ǈ' 'ǉ', 'Ǌ' 'ǋ' 'ǌ', 'Ǳ' 'ǲ' 'ǳ':
    // capital and title case go to the small one.
    {0x1c4, 0x1c4, 2, 1},
    {0x1c5, 0x1c5, 1, 1},
    {0x1c7, 0x1c7, 2, 1},
    {0x1c8, 0x1c8, 1, 1},
    {0x1ca, 0x1ca, 2, 1},
    {0x1cb, 0x1cb, 1, 1},
    {0x1cd, 0x1db, 1, 2},
    {0x1de, 0x1ee, 1, 2},
    {0x1f1, 0x1f1, 2, 1},
    {0x1f2, 0x1f2, 1, 1},
    {0x1f4, 0x1f4, 1, 1},
    {0x1f6, 0x1f6, 0x195 - 0x1f6, 1},
    {0x1f7, 0x1f7, 0x1bf - 0x1f7, 1},
    {0x1f8, 0x21e, 1, 2},
    {0x220, 0x220, 0x19e - 0x220, 1},
    {0x222, 0x232, 1, 2},
    {0x23b, 0x23b, 1, 1},
    {0x23d, 0x23d, 0x19a - 0x23d, 1},
    {0x241, 0x241, 1, 1},
    {0x243, 0x243, 0x180 - 0x243, 1},
    {0x244, 0x244, 0x289 - 0x244, 1},
    {0x245, 0x245, 0x28c - 0x245, 1},
    {0x246, 0x24e, 1, 2},
    // Greek and Coptic; final 'ς' goes to 'σ'.
    {0x370, 0x372, 1, 2},
    {0x376, 0x376, 1, 1},
    {0x37f, 0x37f, 0x3f3 - 0x37f, 1},
    {0x386, 0x386, 0x3ac - 0x386, 1},
    {0x388, 0x38a, 37, 1},
    {0x38c, 0x38c, 64, 1},
    {0x38e, 0x38f, 63, 1},
    {0x391, 0x3a1, 32, 1},
    {0x3a3, 0x3ab, 32, 1},
    {0x3c2, 0x3c2, 1, 1},
    {0x3cf, 0x3cf, 0x3d7 - 0x3cf, 1},
    {0x3d8, 0x3ee, 1, 2},
    {0x3f7, 0x3f7, 1, 1},
    {0x3f9, 0x3f9, 0x3f2 - 0x3f9, 1},
    {0x3fa, 0x3fa, 1, 1},
    {0x3fd, 0x3ff, 0x37b - 0x3fd, 1},
    // Cyrillic and its supplement.
    {0x400, 0x40f, 80, 1},
    {0x410, 0x42f, 32, 1},
    {0x460, 0x480, 1, 2},
    {0x48a, 0x4be, 1, 2},
    {0x4c0, 0x4c0, 0x4cf - 0x4c0, 1},
    {0x4c1, 0x4cd, 1, 2},
    {0x4d0, 0x52e, 1, 2},
    // Armenian.
    {0x531, 0x556, 48, 1},
};

// Folding is a single lookup, so the target of a run must not be the capital of another one: 'Ǆ'
// (0x1c4) goes by 2 straight to 'ǆ' (0x1c6), not to the title case between them.
struct SmallTable {
  uint16_t of[kTwoByteLimit] = {};
  constexpr SmallTable() {
    // Each code point starts as its own small letter, so digits, signs and letters without a pair
    // here come back unchanged.
    for (uint32_t c = 0; c < kTwoByteLimit; ++c) of[c] = static_cast<uint16_t>(c);
    for (const CaseRun& run : kCaseRuns) {
      for (uint32_t c = run.first; c <= run.last; c += run.step) {
        of[c] = static_cast<uint16_t>(static_cast<int32_t>(c) + run.delta);
      }
    }
  }
};
constexpr SmallTable kSmall;

// 0xc0 and 0xc1 could only start overlong forms of ASCII, so two-byte leads begin at 0xc2.
bool IsLead2(unsigned char b) { return b >= 0xc2 && b < 0xe0; }
bool IsContinuation(unsigned char b) { return (b & 0xc0) == 0x80; }

// The code point of the two-byte sequence `lead`, `next`.
uint32_t Decode2(unsigned char lead, unsigned char next) {
  // Five bits from the lead and six from the next byte: 0xd0 0x94 gives 0x10 << 6 | 0x14 = 0x414,
  // 'Д'. Eleven bits make at most 0x7ff, so the result can index kSmall.
  return static_cast<uint32_t>(lead & 0x1f) << 6 | (next & 0x3f);
}

}  // namespace

// On failure `out` keeps the code points decoded before the bad sequence.
bool DecodeUtf8(std::string_view bytes, std::vector<uint32_t>& out) {
  for (size_t i = 0; i < bytes.size();) {
    auto lead = static_cast<unsigned char>(bytes[i]);
    // 0 marks a byte that cannot start a sequence: a continuation byte, 0xc0, 0xc1, or 0xf5 and
    // above.
    size_t n = lead < 0x80                   ? 1
               : IsLead2(lead)               ? 2
               : lead >= 0xe0 && lead < 0xf0 ? 3
               : lead >= 0xf0 && lead < 0xf5 ? 4
                                             : 0;
    // Checked before the loop below reads on, so a sequence cut off by the end of `bytes` fails
    // instead of being read past it.
    if (n == 0 || i + n > bytes.size()) return false;
    // Keeps the payload bits of the lead: the mask is 0x1f for two bytes, 0x0f for three and 0x07
    // for four.
    uint32_t c = n == 1 ? lead : lead & (0xff >> (n + 1));
    for (size_t k = 1; k < n; ++k) {
      auto next = static_cast<unsigned char>(bytes[i + k]);
      if (!IsContinuation(next)) return false;
      c = c << 6 | (next & 0x3f);
    }
    out.push_back(c);
    i += n;
  }
  return true;
}

uint32_t SmallLetter(uint32_t c) { return c < kTwoByteLimit ? kSmall.of[c] : c; }

// Latin-1's bytes are the first 256 code points, its case pairs among
// kCaseRuns.
unsigned char SmallLatin1(unsigned char b) { return static_cast<unsigned char>(kSmall.of[b]); }

// An empty name counts as ASCII. `latin1` overrules valid UTF-8: 0xc3 0xbc is then read as two
// characters rather than as 'ü'.
LetterForm FormOf(std::string_view name, bool latin1) {
  bool ascii = true;
  for (char c : name) ascii = ascii && (c & 0x80) == 0;
  if (ascii) return LetterForm::kAscii;
  // Only whether decoding succeeds matters; the letters are dropped.
  std::vector<uint32_t> letters;
  return !latin1 && DecodeUtf8(name, letters) ? LetterForm::kUtf8 : LetterForm::kLatin1;
}

std::string SmallLetters(std::string_view name, LetterForm form) {
  std::string small(name);
  for (size_t i = 0; i < small.size(); ++i) {
    auto b = static_cast<unsigned char>(small[i]);
    // ASCII bytes fold alike in all forms. The bytes of three- and four-byte sequences match
    // neither branch and stay as they are, as do bytes from 0x80 up in kAscii.
    if (b < 0x80 || form == LetterForm::kLatin1) {
      small[i] = static_cast<char>(SmallLatin1(b));
    } else if (form == LetterForm::kUtf8 && IsLead2(b) && i + 1 < small.size() &&
               IsContinuation(static_cast<unsigned char>(small[i + 1]))) {
      uint32_t c = SmallLetter(Decode2(b, static_cast<unsigned char>(small[i + 1])));
      // The lead can change with the case: 'Р' is 0xd0 0xa0, folds to 0x440 and is written back as
      // 0xd1 0x80.
      small[i] = static_cast<char>(0xc0 | c >> 6);
      small[i + 1] = static_cast<char>(0x80 | (c & 0x3f));
      ++i;
    }
  }
  return small;
}

bool SameLetters(std::string_view small, const char* text, LetterForm form) {
  for (size_t i = 0; i < small.size(); ++i) {
    auto k = static_cast<unsigned char>(small[i]);
    auto t = static_cast<unsigned char>(text[i]);
    if (form == LetterForm::kUtf8 && IsLead2(k) && i + 1 < small.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      // Both bytes of the text are checked before decoding, as Decode2 masks off the marker bits
      // and would make a letter of other bytes too.
      if (!IsLead2(t) || !IsContinuation(next) ||
          SmallLetter(Decode2(t, next)) != Decode2(k, static_cast<unsigned char>(small[i + 1]))) {
        return false;
      }
      ++i;
    } else if (form != LetterForm::kLatin1 && k >= 0x80 ? t != k : SmallLatin1(t) != k) {
      // Outside Latin-1, bytes of `small` from 0x80 up must be met exactly; the rest are compared
      // with the folded text byte. An ASCII `k` cannot match a text byte from 0x80 up, since those
      // fold to 0x80 or above.
      return false;
    }
  }
  return true;
}

std::vector<unsigned char> FirstBytes(std::string_view small, LetterForm form) {
  if (small.empty()) return {};
  auto first = static_cast<unsigned char>(small[0]);
  std::vector<unsigned char> bytes;
  auto add = [&](unsigned char b) {
    if (std::find(bytes.begin(), bytes.end(), b) == bytes.end()) bytes.push_back(b);
  };
  if (form == LetterForm::kUtf8 && IsLead2(first) && small.size() > 1) {
    uint32_t letter = Decode2(first, static_cast<unsigned char>(small[1]));
    // Tries each two-byte letter for those that fold to `letter`. For 'σ' (0x3c3) these are 'Σ'
    // (0x3a3), 'ς' (0x3c2) and 'σ' itself, with the leads 0xce, 0xcf and 0xcf; `add` drops the
    // repeat.
    for (uint32_t c = 0x80; c < kTwoByteLimit; ++c) {
      if (SmallLetter(c) == letter) add(static_cast<unsigned char>(0xc0 | c >> 6));
    }
  } else if (form == LetterForm::kLatin1 || first < 0x80) {
    // The Latin-1 byte 0xfc ('ü') gives 0xdc and 0xfc; an ASCII 'k' gives 'K' and 'k'.
    for (int b = 0; b < 256; ++b) {
      if (SmallLatin1(static_cast<unsigned char>(b)) == first &&
          (form == LetterForm::kLatin1 || b < 0x80)) {
        add(static_cast<unsigned char>(b));
      }
    }
  }
  // Covers a first byte that no branch above handles, such as the lead of a three-byte letter,
  // which is matched as it is.
  add(first);
  return bytes;
}

}  // namespace veldmask
