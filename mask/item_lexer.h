// The one automaton that finds every kind of item in a single pass over a
// text: re2c turns item_lexer.re into a DFA that, at any position, reads the
// longest lexeme there. The device's own names (host, users, shares) are not
// part of it: they are looked up at the start of each word (TextMasker).
#ifndef VELD_MASK_ITEM_LEXER_H_
#define VELD_MASK_ITEM_LEXER_H_

#include <stddef.h>
#include <stdint.h>

namespace veldmask {

enum class Lexeme {
  kEnd,             // at the end of the text
  kOther,           // one byte that starts nothing below
  kWord,            // letters and digits (bytes from 0x80 up are letters)
  kMixedWord,       // a word of ASCII and bytes from 0x80 up: a name may start inside it
  kIpv4,            // four dotted decimal octets
  kIpv6,            // an IPv6 address in any of its textual forms
  kMac,             // six hex pairs split by ':' or '-', or three dotted hex quads
  kMacHeader,       // a firewall log's "MAC=": destination, source, type and more, all one run
  kEmail,           // local part, '@', a domain with a top level of letters
  kSerial,          // a serial label ("Serial Number:", "S/N", "serial_no") and its value
  kDiskName,        // a disk's by-id name: bus, model and serial ("ata-WDC_WD40EFRX_WD-WCC4N1")
  kTokenShape,      // a word shaped like one of the masker's own tokens ("host-01", "ip-0001")
  kVolumePath,      // "/volumeN/": a path below a volume starts here
  kUncPath,         // "\\" and a server name's first character: a UNC path starts here
  kUrlVolumePath,   // "%2Fvolume1%2F": a volume's path as a URL escapes it
  kJsonVolumePath,  // "\/volume1\/": a volume's path as JSON may escape it
};

// Bit n of `wordStarts[b]` is set when a device name may start with byte b
// and a first word n bytes long (bit 63: 63 or more; bit 0: a name that
// starts with no letter or digit).
using WordStarts = uint64_t[256];

// Calls `look(start, end)` for each stretch of the word [first, last) that
// may be the first word of a device name, until it returns true: the whole
// word, and a stretch that starts with its first byte or with an ASCII
// letter right after a byte from 0x80 up and ends before such bytes or at
// the word's end. Chinese or Japanese text puts no space between its words
// and a name ("主机nas-vx420", "jsmith用户"), while a name may hold such
// bytes itself ("jürgen"). Stretches are at most 63 bytes long, but for
// those that reach the word's end.
template <typename Look>
bool ForEachNameStart(const unsigned char* first, const unsigned char* last, Look look) {
  if (look(first, last)) return true;
  for (const unsigned char* start = first; start < last; ++start) {
    if (start > first && !(start[-1] >= 0x80 && *start < 0x80)) continue;
    for (const unsigned char* end = start + 1; end < last && end - start < 64; ++end) {
      if (end[-1] < 0x80 && *end >= 0x80 && look(start, end)) return true;
    }
    if (start > first && look(start, last)) return true;
  }
  return false;
}

// Whether `wordStarts` says a device name may start in the mixed word
// [first, last) (see ForEachNameStart). Out of line: the automaton's loop
// keeps its registers.
__attribute__((noinline)) bool MixedWordMayHoldName(const unsigned char* first,
                                                    const unsigned char* last,
                                                    const WordStarts& wordStarts);

// Where the next '@' (or a URL's "%40") of a text is, kept from call to
// call: e-mail addresses are looked for only in the run of bytes before one.
class EmailReach {
 public:
  const char* from() const { return from_; }
  const char* at() const { return at_; }
  const char* runStart() const { return runStart_; }
  // Finds the first '@' from `from` on (or `end`, when there is none) and
  // the start of the local-part bytes before it.
  void Find(const char* from, const char* end);

 private:
  const char* from_ = nullptr;
  const char* at_ = nullptr;
  const char* runStart_ = nullptr;
  // The next "%40" from `urlFrom_` on (`end` when there is none): looked
  // for again only once passed, as most texts hold none.
  const char* urlFrom_ = nullptr;
  const char* urlAt_ = nullptr;
};

// The first lexeme from `at` on that is an item, or a word or byte that
// `wordStarts` says may start a device name; it starts at `*start` and ends
// at `*next`. Plain words and bytes are passed over in the automaton's own
// loop. kEnd when none starts before `until`, with `*next` at the end of
// the last lexeme passed over. The text ends at `end` with a NUL byte (a
// std::string's own); `reach` is one per text, kept across the calls.
Lexeme NextCandidate(const char* at, const char* until, const char* end,
                     const WordStarts& wordStarts, EmailReach& reach, const char** start,
                     const char** next);

}  // namespace veldmask

#endif  // VELD_MASK_ITEM_LEXER_H_
