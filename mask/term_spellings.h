// The other byte spellings of a device's name that logs hold: a user
// "jürgen" of /etc/passwd (UTF-8) is "j\xfcrgen" in a Latin-1 log, and its
// accent may stand apart after the letter (decomposed, as macOS writes
// file names to a share) or be one with it. Each spelling masks to the
// token of the name itself. Case needs no spelling of its own: the masker
// compares letters in any case (letter_case.h), but for the letters whose
// capital is another letter or of another length ('ß', 'İ', 'ı', 'ſ').
#ifndef VELD_MASK_TERM_SPELLINGS_H_
#define VELD_MASK_TERM_SPELLINGS_H_

#include <string>
#include <vector>

#include "text_masker.h"

namespace veldmask {

struct Spelling {
  std::string text;
  bool latin1;  // Latin-1 bytes (else UTF-8)
};

// The spellings of `name` other than its own, in small letters: its
// accented letters composed and decomposed in UTF-8, and in Latin-1 when
// every letter has one there; each also with the other spellings of 'ß',
// 'İ', 'ı' and 'ſ'. None for a name in ASCII.
std::vector<Spelling> OtherSpellings(const std::string& name);

// Adds to `terms` each other spelling of each term, as a term that spells it.
void AddOtherSpellings(std::vector<Term>& terms);

}  // namespace veldmask

#endif  // VELD_MASK_TERM_SPELLINGS_H_
