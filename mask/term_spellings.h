// The other byte spellings of a device's name that logs hold: a user
// "jürgen" of /etc/passwd (UTF-8) is "j\xfcrgen" in a Latin-1 log, and its
// accent may stand apart after the letter (decomposed, as macOS writes
// file names to a share) or be one with it. Each spelling masks to the
// token of the name itself.
#ifndef VELD_MASK_TERM_SPELLINGS_H_
#define VELD_MASK_TERM_SPELLINGS_H_

#include <string>
#include <vector>

#include "text_masker.h"

namespace veldmask {

// The spellings of `name` other than its own: its accented Latin letters
// composed and decomposed, in UTF-8, and in Latin-1 when every letter has
// one there; each with those letters as they are, small and capital. None
// for a name in ASCII.
std::vector<std::string> OtherSpellings(const std::string& name);

// Adds to `terms` each other spelling of each term, as a term that spells it.
void AddOtherSpellings(std::vector<Term>& terms);

}  // namespace veldmask

#endif  // VELD_MASK_TERM_SPELLINGS_H_
