// Small and capital letters of the scripts that UTF-8 writes in one or two
// bytes (ASCII, Latin-1, Latin Extended-A and -B, IPA, Greek, Cyrillic,
// Armenian), so that a device's names match in any case: "ДМИТРИЙ" and
// "Дмитрий" for a user "дмитрий". A letter and its other case take the same
// number of bytes here, so a name in any case is as long as the name.
#ifndef VELD_MASK_LETTER_CASE_H_
#define VELD_MASK_LETTER_CASE_H_

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

namespace veldmask {

// Code points below this take at most two bytes in UTF-8.
constexpr uint32_t kTwoByteLimit = 0x800;

// The code points of UTF-8 `bytes`, appended to `out`; false when they
// are no UTF-8.
bool DecodeUtf8(std::string_view bytes, std::vector<uint32_t>& out);

// The small letter of `c` when `c` is a capital whose small letter is also
// below kTwoByteLimit and is small only to it (final sigma 'ς' and the
// title-case digraphs 'ǅ', 'ǈ', 'ǋ', 'ǲ' go to their small letter too);
// otherwise `c` itself. Letters whose other case is longer or shorter in
// bytes ('İ', 'ı', 'ſ', 'ß') are themselves here; term_spellings.h spells
// them out.
uint32_t SmallLetter(uint32_t c);

// The small Latin-1 letter of byte `b` ('\xdc' -> '\xfc'); other bytes as
// they are ('\xff' has no capital in Latin-1).
unsigned char SmallLatin1(unsigned char b);

// How a name's bytes are compared with text.
enum class LetterForm : uint8_t {
  kAscii,   // ASCII only: letters in any case, every other byte as it is
  kUtf8,    // UTF-8: its letters of one and two bytes in any case
  kLatin1,  // Latin-1 bytes: their letters in any case
};

// Which form `name` is read in: ASCII, else UTF-8 when it is that and not
// `latin1`, else Latin-1.
LetterForm FormOf(std::string_view name, bool latin1);

// `name` with every letter it holds small, read in `form`.
std::string SmallLetters(std::string_view name, LetterForm form);

// Whether the `small.size()` bytes at `text` are `small` (SmallLetters of
// a name in `form`) in any case; the letters' two cases are as long, so
// exactly that many bytes of `text` are read.
bool SameLetters(std::string_view small, const char* text, LetterForm form);

// Every byte that text holding `small` (SmallLetters of a name in `form`)
// in some case starts with: "Рома" and "рома" start with different bytes.
std::vector<unsigned char> FirstBytes(std::string_view small, LetterForm form);

}  // namespace veldmask

#endif  // VELD_MASK_LETTER_CASE_H_
