// Masks one text: every address, e-mail address, device name, serial number
// and volume path in it is replaced by its bundle-wide token.
#ifndef VELD_MASK_TEXT_MASKER_H_
#define VELD_MASK_TEXT_MASKER_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "item_kind.h"
#include "token_table.h"

namespace re2 {
class RE2;
}

namespace veldmask {

// A name of this device that is masked wherever it stands as a whole word:
// host name, domain, serial number, user or group name.
struct Term {
  ItemKind kind;
  std::string text;
};

// Found everywhere, without being told: IPv4 and IPv6 addresses (loopback,
// unspecified and broadcast addresses identify nothing and stay), MAC
// addresses, e-mail addresses, the value after a "serial" / "serial number"
// keyword (disk serials in kernel and SMART logs), and the share, folder and
// file names of paths below /volumeN/ (system folders starting with '@' or
// '#' stay). Texts are treated as bytes (any encoding); host names and
// domains match regardless of case.
//
// One masker serves any number of threads at once (each with its own
// TokenCache); RE2 then shares its matcher state between them under a lock,
// so a thread that masks much takes a Copy of its own.
class TextMasker {
 public:
  // Terms shorter than two characters are ignored: they would hit inside
  // ordinary words.
  explicit TextMasker(const std::vector<Term>& terms);
  ~TextMasker();
  TextMasker(const TextMasker&) = delete;
  TextMasker& operator=(const TextMasker&) = delete;

  // A masker with the same terms and nothing shared with this one.
  std::unique_ptr<TextMasker> Copy() const;

  // False when the patterns could not be compiled; error() says why.
  bool ok() const;
  const std::string& error() const { return error_; }

  // Appends `text`, masked, to `out` and adds each replacement to `counts`.
  // Returns the number of replacements made.
  uint64_t Mask(std::string_view text, Tokens& tokens, std::string& out, ItemCounts& counts) const;

  // Masks `text` from `from` on, for a caller that has only part of a text:
  // items that start before `until` are replaced (they may end past it),
  // what lies before `from` is only looked at (is the first byte inside a
  // word?). Appends to `out`; returns where the masked part ends (at least
  // `until`), from which the caller goes on when more text has come.
  size_t MaskPart(std::string_view text, size_t from, size_t until, Tokens& tokens,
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
    std::string lowered;
  };
  bool ReplaceMatch(const Match& match, Tokens& tokens, std::string& out, ItemCounts& counts,
                    uint64_t& replaced, Scratch& scratch) const;
  void ReplacePath(std::string_view path, Tokens& tokens, std::string& out, ItemCounts& counts,
                   uint64_t& replaced) const;
  // The kind and table key of the named term `text` is (host names and
  // domains in any case); false if it is none.
  // `number`, when given, gets the term's index.
  bool FindTerm(std::string_view text, ItemKind& kind, std::string_view& key,
                size_t* number = nullptr) const;

  std::vector<Term> given_;
  std::unique_ptr<re2::RE2> pattern_;
  struct NamedTerm {
    std::string key;  // the text, in lower case when the kind is case-blind
    ItemKind kind;
  };
  std::vector<NamedTerm> terms_;
  std::vector<std::vector<size_t>> byLength_;  // key length -> indexes into terms_
  bool termStarts_[256] = {};                  // lower-case first characters
  std::string error_;
};

}  // namespace veldmask

#endif  // VELD_MASK_TEXT_MASKER_H_
