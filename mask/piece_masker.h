// Masks a text that arrives in pieces, holding only the unfinished last
// line (or, in a text without line ends, a bounded tail) between them.
#ifndef VELD_MASK_PIECE_MASKER_H_
#define VELD_MASK_PIECE_MASKER_H_

#include <string>
#include <string_view>

#include "text_masker.h"
#include "token_table.h"

namespace veldmask {

class PieceMasker {
 public:
  // Items take no more bytes of text than this: 4096, three times as many
  // where a URL escapes each of their bytes ("%2Fvolume1%2F%E5%BC%A0...",
  // see escaped_text.h). A text without line ends is cut this far before
  // its end at the latest, so an item longer than it may be masked as two.
  static constexpr size_t kLongestItem = 3 * 4096;

  PieceMasker(const TextMasker& masker, Tokens& tokens, ItemCounts& counts)
      : masker_(masker), tokens_(tokens), counts_(counts) {}

  // Takes the next piece; appends to `out` the masked text that no later
  // piece can change.
  void Feed(std::string_view piece, std::string& out);
  // After the last piece: appends the rest.
  void Finish(std::string& out);
  uint64_t replaced() const { return replaced_; }

 private:
  void MaskUntil(size_t until, std::string& out);

  const TextMasker& masker_;
  Tokens& tokens_;
  ItemCounts& counts_;
  uint64_t replaced_ = 0;
  // Text not masked yet, after `kept_` bytes already masked that stay only
  // as context (is its first byte inside a word?).
  std::string pending_;
  size_t kept_ = 0;
};

}  // namespace veldmask

#endif  // VELD_MASK_PIECE_MASKER_H_
