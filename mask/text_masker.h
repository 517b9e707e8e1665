// Masks one text: every address, e-mail address, device name, serial number
// and volume path in it is replaced by its bundle-wide token.
#ifndef VELD_MASK_TEXT_MASKER_H_
#define VELD_MASK_TEXT_MASKER_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "escaped_text.h"
#include "item_kind.h"
#include "item_lexer.h"
#include "letter_case.h"
#include "token_table.h"

namespace veldmask {

// A name of this device that is masked wherever it stands, in any case:
// host name, domain, serial number, user, group or share name.
struct Term {
  ItemKind kind;
  std::string text;
  // The name this is another spelling of (Latin-1 for UTF-8, decomposed
  // accents), which gives it its token; empty: itself.
  std::string spells = {};
  // `text` is Latin-1 bytes, whose letters match in Latin-1's two cases
  // (else it is read as UTF-8 when it is that).
  bool latin1 = false;
};

// Found everywhere, without being told: IPv4 and IPv6 addresses (loopback,
// unspecified and broadcast addresses identify nothing and stay), MAC
// addresses in all three spellings, e-mail addresses (with letters of any
// script), the value after a serial label (disk serials in kernel and SMART
// logs), and the share, folder and file names of paths below /volumeN/ and
// of UNC paths (system folders starting with '@' or '#' stay). Texts are
// bytes of any ASCII-compatible encoding; bytes from 0x80 up are letters.
//
// All items are found in one pass of one automaton (item_lexer.re); the
// device's names are looked up at the start of each word. A masker holds no
// state between calls: one serves any number of threads at once, each with
// Tokens of its own.
class TextMasker {
 public:
  // Terms shorter than two characters are ignored: they would hit inside
  // ordinary words.
  explicit TextMasker(const std::vector<Term>& terms);
  TextMasker(const TextMasker&) = delete;
  TextMasker& operator=(const TextMasker&) = delete;

  // Kept for callers that check: a masker is always ready.
  bool ok() const { return true; }
  const std::string& error() const { return error_; }

  // Appends `text`, masked, to `out` and adds each replacement to `counts`.
  // Returns the number of replacements made.
  uint64_t Mask(std::string_view text, Tokens& tokens, std::string& out, ItemCounts& counts) const;

  // Masks `text` from `from` on, for a caller that has only part of a text:
  // items that start before `until` are replaced (they may end past it),
  // what lies before `from` is only looked at (is the first byte inside a
  // word?). Appends to `out`; returns where the masked part ends (at least
  // `until`, at the end of an item or word), from which the caller goes on
  // when more text has come.
  size_t MaskPart(const std::string& text, size_t from, size_t until, Tokens& tokens,
                  std::string& out, ItemCounts& counts, uint64_t& replaced) const;

  // One name (a path component: "10.20.30.40.log", "Alice Private") masked
  // with the same tokens as text: a name that is an item becomes its token
  // ("ip-0001.log"), items inside it are replaced, and its file suffixes
  // (".log", ".tar.gz") stay, so that "alice@example.com.log" gets the
  // token of "alice@example.com".
  std::string MaskName(std::string_view name, Tokens& tokens, ItemCounts& counts) const;

 private:
  struct Match;
  // Buffers reused from match to match within one Mask call.
  struct Scratch {
    std::string key;           // the item's key (lower case, MAC or address bytes)
    std::string plain;         // an escaped path read back
    std::vector<uint32_t> at;  // where each of its bytes stands in the text
  };
  // What is written for the lexeme `match` (not a word); false when it is
  // no item after all (an address inside a longer number), with nothing
  // written.
  bool ReplaceMatch(const Match& match, Tokens& tokens, std::string& out, ItemCounts& counts,
                    uint64_t& replaced, Scratch& scratch) const;
  // Writes `path` masked; what is no token escaped as `escape` says.
  void ReplacePath(std::string_view path, Tokens& tokens, std::string& out, ItemCounts& counts,
                   uint64_t& replaced, Escape escape = Escape::kNone) const;
  // Where the escaped path at the start of `text` ends, as PathEnd finds
  // the end of its plain text.
  size_t EscapedPathEnd(std::string_view text, Escape escape, Scratch& scratch) const;
  // Where the path that starts at `start` with its first separator at
  // `first` ends.
  size_t PathEnd(const std::string& text, size_t first, char separator) const;
  // The kind and table key of the named term `text` is (in any case);
  // false if it is none. `number`, when given, gets the term's index.
  bool FindTerm(std::string_view text, ItemKind& kind, std::string_view& key,
                size_t* number = nullptr) const;
  // The device name that starts at `at` of `text` (a word's start), if any:
  // its index, and in `end` where it ends.
  bool TermAt(const std::string& text, size_t at, size_t wordEnd, size_t& number,
              size_t& end) const;
  // The first device name in the mixed word [`at`, `wordEnd`) (see
  // ForEachNameStart): where it starts, in `at`, its index and its end.
  bool TermInMixedWord(const std::string& text, size_t& at, size_t wordEnd, size_t& number,
                       size_t& end) const;
  // Replaces each device name in the mixed word [`at`, `wordEnd`), copying
  // what lies before it from `copied` on; returns where masking goes on.
  __attribute__((noinline)) size_t ReplaceTermsInMixedWord(const std::string& text, size_t at,
                                                           size_t wordEnd, Tokens& tokens,
                                                           std::string& out, ItemCounts& counts,
                                                           uint64_t& replaced,
                                                           size_t& copied) const;
  // Appends the text from `copied` to `at` and the token of term `number`,
  // which ends at `end`.
  void ReplaceTerm(const std::string& text, size_t number, size_t at, size_t end, Tokens& tokens,
                   std::string& out, ItemCounts& counts, uint64_t& replaced, size_t& copied) const;
  // TermAt: first (kAsciiFirst) comparing ASCII letters in any case and
  // other bytes as they are, then letter by letter.
  template <bool kAsciiFirst>
  __attribute__((noinline)) bool TermAmong(const std::string& text, size_t at, size_t wordEnd,
                                           size_t& number, size_t& end) const;

  struct NamedTerm {
    std::string key;  // the text in small letters
    ItemKind kind;
    std::string item;  // the key of the name it spells, which its token comes by
    size_t firstWord;  // length of its leading word, as the automaton cuts words
    LetterForm form;   // how its letters are compared
    // Whether the key.size() bytes at `text` are this name in any case.
    bool At(const char* text) const;
  };
  std::vector<NamedTerm> terms_;
  std::vector<std::vector<size_t>> byLength_;  // key length -> indexes into terms_
  // First byte, ASCII letters in lower case -> indexes into terms_,
  // longest first; a name starting with a letter of two bytes is under the
  // lead bytes of both its cases.
  std::vector<size_t> byFirst_[256];
  // First byte (either case) -> bit n set when a term's first word is n
  // bytes long (bit 63: 63 or more, bit 0: the term starts with no letter).
  WordStarts wordStarts_ = {};
  std::vector<size_t> shares_;  // indexes into terms_, longest first
  std::string error_;
};

// `text` masked with `table`'s tokens, numbering new items as met: for one
// text on its own (a test, a name, a message).
std::string MaskText(const TextMasker& masker, TokenTable& table, std::string_view text);

}  // namespace veldmask

#endif  // VELD_MASK_TEXT_MASKER_H_
