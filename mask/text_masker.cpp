#include "text_masker.h"

#include <arpa/inet.h>
#include <string.h>

#include <algorithm>

#include "item_lexer.h"

namespace veldmask {

namespace {

// The punctuation a server name may hold.
bool IsServerPunct(char c) { return c == '.' || c == '_' || c == '-'; }

// Classes of bytes, looked up once per byte of text.
enum : uint8_t { kAsciiAlnum = 1, kUnderscore = 2, kHighByte = 4, kEndsName = 8 };

struct ByteClasses {
  uint8_t of[256] = {};
  constexpr ByteClasses() {
    for (int c = '0'; c <= '9'; ++c) of[c] = kAsciiAlnum;
    for (int c = 'a'; c <= 'z'; ++c) of[c] = of[c - 'a' + 'A'] = kAsciiAlnum;
    of[static_cast<int>('_')] = kUnderscore;
    for (int c = 0x80; c < 256; ++c) of[c] = kHighByte;
    // What a file or folder name may not hold: separators, blanks, control
    // bytes and the punctuation around names in logs.
    for (int c = 0; c < 0x20; ++c) of[c] |= kEndsName;
    for (const char* c = "/\\ \x7f\"'<>|:;,=()[]{}*?"; *c; ++c) {
      of[static_cast<unsigned char>(*c)] |= kEndsName;
    }
  }
};
constexpr ByteClasses kClasses;

uint8_t ClassOf(char c) { return kClasses.of[static_cast<unsigned char>(c)]; }

bool EndsName(char c) { return ClassOf(c) & kEndsName; }

// A character of a word as \b sees one.
bool IsWordChar(char c) { return ClassOf(c) & (kAsciiAlnum | kUnderscore); }

bool IsAsciiAlnum(char c) { return ClassOf(c) & kAsciiAlnum; }

// "S/N" (any case) as a word at `at`: a serial's label, whose '/' must not
// make it part of a path ("…/IMG 1.JPG S/N: WD-…" keeps its serial).
bool StartsSerialLabel(std::string_view text, size_t at) {
  // Asked at every word of a path: compared inline.
  return at + 3 <= text.size() && (text[at] | 0x20) == 's' && text[at + 1] == '/' &&
         (text[at + 2] | 0x20) == 'n' && (at + 3 == text.size() || !IsAsciiAlnum(text[at + 3]));
}

// Letters and digits of any script (bytes from 0x80 up are letters).
bool IsAlnumByte(char c) { return ClassOf(c) & (kAsciiAlnum | kHighByte); }

// Whether a URL's escape ("%20") ends right before `at`: its hex digits
// are no part of the word after it. Asked only where a letter or digit
// comes before an item, and out of line, so that the callers stay inline.
__attribute__((noinline)) bool EscapeBefore(std::string_view text, size_t at) {
  return at >= 3 && text[at - 3] == '%' && isxdigit(static_cast<unsigned char>(text[at - 2])) &&
         isxdigit(static_cast<unsigned char>(text[at - 1]));
}

// An address or MAC that is not part of a longer word or dotted number
// ("1.2.3.4567", "v1.2.3.4.5"). An underscore joins names, not numbers:
// "client_10.0.0.8" and "eth0_00:11:32:aa:bb:cc" hold an address.
bool Standalone(std::string_view text, size_t start, size_t end) {
  auto dottedDigit = [&](size_t dot, size_t digit) {
    return text[dot] == '.' && isdigit(static_cast<unsigned char>(text[digit]));
  };
  if (start > 0 && ((IsAsciiAlnum(text[start - 1]) && !EscapeBefore(text, start)) ||
                    (start > 1 && dottedDigit(start - 1, start - 2)))) {
    return false;
  }
  return end == text.size() ||
         !(IsAsciiAlnum(text[end]) || (end + 1 < text.size() && dottedDigit(end, end + 1)));
}

char LowerChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `text` is `key` (lower case) in any case: inline, as the host
// name is compared on every line.
bool SameInAnyCase(std::string_view key, const char* text) {
  for (size_t i = 0; i < key.size(); ++i) {
    if (LowerChar(text[i]) != key[i]) return false;
  }
  return true;
}

// The lower-case form of `text` in `buf`, which is reused from match to
// match so that it costs no allocation.
std::string_view LowerInto(std::string_view text, std::string& buf) {
  buf.resize(text.size());
  for (size_t i = 0; i < text.size(); ++i) buf[i] = LowerChar(text[i]);
  return buf;
}

// A host name is not part of a longer name: no ASCII letter or digit
// touches it ("_" and "-" may: "vx420_backup"; so may other bytes, whose
// encoding cannot be told: masking too much is the safe side).
__attribute__((always_inline)) inline bool HostEdges(std::string_view text, size_t start,
                                                     size_t end) {
  return (start == 0 || !IsAsciiAlnum(text[start - 1]) || EscapeBefore(text, start)) &&
         (end == text.size() || !IsAsciiAlnum(text[end]));
}

// The length of the word `key` starts with, cut where the automaton cuts
// words (item_lexer.re): at a digit right after a byte from 0x80 up.
size_t FirstWordOf(std::string_view key) {
  size_t n = 0;
  while (n < key.size() && IsAlnumByte(key[n]) &&
         !(n > 0 && (key[n - 1] & 0x80) && key[n] >= '0' && key[n] <= '9')) {
    ++n;
  }
  return n;
}

// Where the serial of a disk's by-id name starts and ends: after its last
// '_', before a partition's "-partN" or a USB disk's "-0:0".
void DiskNameSerial(std::string_view name, size_t& start, size_t& end) {
  start = name.rfind('_') + 1;
  end = std::min(name.find("-part", start), name.size());
  size_t colon = name.find(':', start);
  if (colon < end) end = std::min(end, name.rfind('-', colon));
  if (end < start) end = name.size();
}

bool HasDigit(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return isdigit((unsigned char)c); });
}

// Lower case with ':' separators, in `buf`: one key for all three spellings.
std::string_view MacKey(std::string_view m, std::string& buf) {
  buf.clear();
  for (char c : m) {
    if (c == ':' || c == '-' || c == '.') continue;
    if (!buf.empty() && buf.size() % 3 == 2) buf += ':';
    buf += LowerChar(c);
  }
  return buf;
}

// An IPv4 address's key: the address without the zeros that pad its
// octets ("192.168.001.020" is "192.168.1.20"), in `buf` when it has any.
std::string_view Ipv4Key(std::string_view address, std::string& buf) {
  // Most addresses have no padding: one look at each byte tells.
  bool padded = false;
  for (size_t at = 0; !padded && at + 1 < address.size(); ++at) {
    padded = address[at] == '0' && address[at + 1] != '.' && (at == 0 || address[at - 1] == '.');
  }
  if (!padded) return address;
  buf.clear();
  for (size_t at = 0;;) {
    size_t end = std::min(address.find('.', at), address.size());
    while (at + 1 < end && address[at] == '0') ++at;  // an octet keeps its last digit
    buf.append(address.substr(at, end - at));
    if (end == address.size()) return buf;
    buf += '.';
    at = end + 1;
  }
}

// How the volume path the lexeme starts is escaped.
Escape EscapeOf(Lexeme lexeme, std::string_view span) {
  if (lexeme == Lexeme::kJsonVolumePath) return Escape::kJson;
  return lexeme == Lexeme::kUrlVolumePath ? UrlEscapeOf(span) : Escape::kNone;
}

bool IsIgnoredIpv4(std::string_view m) {
  return m.substr(0, 4) == "127." || m == "0.0.0.0" || m == "255.255.255.255";
}

// The address's key: a byte no text key starts with, then its 16 bytes,
// the same for every spelling of it (inet_ntop's canonical text cost more
// than all the rest of an address's masking). False when the candidate is
// no address, is the unspecified or loopback address, or stands inside a
// longer word ("std::map").
bool Ipv6Key(std::string_view text, size_t start, size_t end, std::string& key) {
  auto glued = [](char c) { return IsAsciiAlnum(c) || c == ':'; };
  if (start > 0 && (glued(text[start - 1]) || text[start - 1] == '.') &&
      !EscapeBefore(text, start)) {
    return false;
  }
  if (end < text.size()) {
    if (glued(text[end])) return false;
    if (text[end] == '.' && end + 1 < text.size() && isdigit((unsigned char)text[end + 1])) {
      return false;
    }
  }
  char candidate[INET6_ADDRSTRLEN + 1];
  size_t length = end - start;
  if (length >= sizeof(candidate)) return false;
  memcpy(candidate, text.data() + start, length);
  candidate[length] = '\0';
  struct in6_addr addr;
  if (inet_pton(AF_INET6, candidate, &addr) != 1) return false;
  if (IN6_IS_ADDR_UNSPECIFIED(&addr) || IN6_IS_ADDR_LOOPBACK(&addr)) return false;
  key.assign(1, '\1');
  key.append(reinterpret_cast<const char*>(addr.s6_addr), sizeof(addr.s6_addr));
  return true;
}

// Suffixes that name a file's type, not its content.
bool IsFileSuffix(std::string_view ext) {
  static const char* const kSuffixes[] = {"log", "txt",  "gz",  "bz2", "xz",  "zst", "json",
                                          "xml", "conf", "csv", "out", "err", "tar", "zip",
                                          "old", "bak",  "pdf", "jpg", "png", "html"};
  for (const char* suffix : kSuffixes) {
    if (ext.size() == strlen(suffix) && strncasecmp(ext.data(), suffix, ext.size()) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

struct TextMasker::Match {
  Lexeme lexeme;
  std::string_view text;  // the whole text
  size_t start;
  size_t end;
  std::string_view span() const { return text.substr(start, end - start); }
};

inline bool TextMasker::NamedTerm::At(const char* text) const {
  return form == LetterForm::kAscii ? SameInAnyCase(key, text) : SameLetters(key, text, form);
}

TextMasker::TextMasker(const std::vector<Term>& terms) {
  for (const Term& term : terms) {
    if (term.text.size() < 2) continue;
    LetterForm form = FormOf(term.text, term.latin1);
    std::string key = SmallLetters(term.text, form);
    if (std::any_of(terms_.begin(), terms_.end(),
                    [&](const NamedTerm& known) { return known.key == key; })) {
      continue;
    }
    size_t firstWord = FirstWordOf(key);
    if (byLength_.size() <= key.size()) byLength_.resize(key.size() + 1);
    byLength_[key.size()].push_back(terms_.size());
    uint64_t bit = uint64_t(1) << std::min<size_t>(firstWord, 63);
    for (unsigned char first : FirstBytes(key, form)) {
      wordStarts_[first] |= bit;
      std::vector<size_t>& starting = byFirst_[static_cast<unsigned char>(LowerChar(first))];
      if (starting.empty() || starting.back() != terms_.size()) starting.push_back(terms_.size());
    }
    if (term.kind == ItemKind::kShare) shares_.push_back(terms_.size());
    std::string item =
        term.spells.empty() ? key : SmallLetters(term.spells, FormOf(term.spells, false));
    terms_.push_back(NamedTerm{key, term.kind, std::move(item), firstWord, form});
  }
  // Longer names before their prefixes ("nas-vx420" before "nas").
  auto longer = [&](size_t a, size_t b) { return terms_[a].key.size() > terms_[b].key.size(); };
  for (auto& starting : byFirst_) std::stable_sort(starting.begin(), starting.end(), longer);
  std::stable_sort(shares_.begin(), shares_.end(), longer);
}

bool TextMasker::FindTerm(std::string_view text, ItemKind& kind, std::string_view& key,
                          size_t* number) const {
  // Most matches are addresses: a look at length and first character spares
  // them the comparisons. A device has a handful of names, so comparing
  // with those of the same length beats hashing.
  if (text.empty() || text.size() >= byLength_.size() ||
      byFirst_[static_cast<unsigned char>(LowerChar(text.front()))].empty()) {
    return false;
  }
  for (size_t index : byLength_[text.size()]) {
    const NamedTerm& term = terms_[index];
    if (term.At(text.data())) {
      kind = term.kind;
      key = term.item;
      if (number) *number = index;
      return true;
    }
  }
  return false;
}

template <bool kAsciiFirst>
bool TextMasker::TermAmong(const std::string& text, size_t at, size_t wordEnd, size_t& number,
                           size_t& end) const {
  unsigned char first = static_cast<unsigned char>(LowerChar(text[at]));
  size_t word = wordEnd - at;
  for (size_t index : byFirst_[first]) {
    const NamedTerm& term = terms_[index];
    size_t stop = at + term.key.size();
    if (term.firstWord != word || stop > text.size()) continue;
    if (kAsciiFirst ? !SameInAnyCase(term.key, text.data() + at) : !term.At(text.data() + at)) {
      // A name with letters beyond ASCII may still be there in another
      // case: all are looked at again, letter by letter. The host name, at
      // the start of every line, is compared inline and only once.
      if (kAsciiFirst && term.form != LetterForm::kAscii) {
        return TermAmong<false>(text, at, wordEnd, number, end);
      }
      continue;
    }
    // A host name or the device's serial number may stand inside longer
    // words ("vx420_backup", "2251VXD07A31_report.txt"); other names only
    // as whole words.
    bool whole =
        term.kind == ItemKind::kHost || term.kind == ItemKind::kSerial
            ? HostEdges(text, at, stop)
            : (at == 0 || !IsWordChar(text[at - 1]) || !IsWordChar(text[at]) ||
               EscapeBefore(text, at)) &&
                  (stop == text.size() || !IsWordChar(text[stop]) || !IsWordChar(text[stop - 1]));
    if (!whole) continue;
    number = index;
    end = stop;
    return true;
  }
  return false;
}

inline bool TextMasker::TermAt(const std::string& text, size_t at, size_t wordEnd, size_t& number,
                               size_t& end) const {
  return TermAmong<true>(text, at, wordEnd, number, end);
}

bool TextMasker::TermInMixedWord(const std::string& text, size_t& at, size_t wordEnd,
                                 size_t& number, size_t& end) const {
  const unsigned char* base = reinterpret_cast<const unsigned char*>(text.data());
  return ForEachNameStart(
      base + at, base + wordEnd, [&](const unsigned char* start, const unsigned char* stop) {
        size_t from = static_cast<size_t>(start - base), length = static_cast<size_t>(stop - start);
        if (!(wordStarts_[*start] & (uint64_t(1) << std::min<size_t>(length, 63))) ||
            !TermAt(text, from, from + length, number, end)) {
          return false;
        }
        at = from;
        return true;
      });
}

inline void TextMasker::ReplaceTerm(const std::string& text, size_t number, size_t at, size_t end,
                                    Tokens& tokens, std::string& out, ItemCounts& counts,
                                    uint64_t& replaced, size_t& copied) const {
  const NamedTerm& term = terms_[number];
  out.append(text.data() + copied, at - copied);
  // The device's names are most of the matches (the host name starts
  // every syslog line): their tokens come by number.
  out += tokens.TokenForNumbered(number, term.kind, term.item,
                                 std::string_view(text).substr(at, end - at));
  ++counts[KindIndex(term.kind)];
  ++replaced;
  copied = end;
}

size_t TextMasker::ReplaceTermsInMixedWord(const std::string& text, size_t at, size_t wordEnd,
                                           Tokens& tokens, std::string& out, ItemCounts& counts,
                                           uint64_t& replaced, size_t& copied) const {
  // The rest of the word may hold more names: they are looked for in it,
  // not read again by the automaton (a long word may hold many).
  size_t number, end;
  for (; at < wordEnd && TermInMixedWord(text, at, wordEnd, number, end); at = end) {
    ReplaceTerm(text, number, at, end, tokens, out, counts, replaced, copied);
  }
  return std::max(at, wordEnd);
}

uint64_t TextMasker::Mask(std::string_view text, Tokens& tokens, std::string& out,
                          ItemCounts& counts) const {
  uint64_t replaced = 0;
  std::string whole(text);
  MaskPart(whole, 0, whole.size(), tokens, out, counts, replaced);
  return replaced;
}

size_t TextMasker::MaskPart(const std::string& text, size_t from, size_t until, Tokens& tokens,
                            std::string& out, ItemCounts& counts, uint64_t& replaced) const {
  Scratch scratch;
  const char* base = text.data();
  const char* end = base + text.size();
  size_t pos = from, copied = from;
  EmailReach reach;
  while (pos < until) {
    const char *start, *next;
    Lexeme lexeme = NextCandidate(base + pos, base + until, end, wordStarts_, reach, &start, &next);
    if (lexeme == Lexeme::kEnd) {
      pos = static_cast<size_t>(next - base);
      break;
    }
    pos = static_cast<size_t>(start - base);
    size_t stop = static_cast<size_t>(next - base);
    if (lexeme == Lexeme::kVolumePath || lexeme == Lexeme::kUncPath) {
      stop = PathEnd(text, lexeme == Lexeme::kUncPath ? pos + 1 : stop - 1,
                     lexeme == Lexeme::kUncPath ? '\\' : '/');
    } else if (lexeme == Lexeme::kUrlVolumePath || lexeme == Lexeme::kJsonVolumePath) {
      stop = pos + EscapedPathEnd(std::string_view(text).substr(pos),
                                  EscapeOf(lexeme, text.substr(pos, 3)), scratch);
    }
    if (lexeme == Lexeme::kMixedWord) {
      pos = ReplaceTermsInMixedWord(text, pos, stop, tokens, out, counts, replaced, copied);
      continue;
    }
    if (lexeme != Lexeme::kWord && lexeme != Lexeme::kOther) {
      out.append(base + copied, pos - copied);
      copied = pos;
      if (ReplaceMatch(Match{lexeme, text, pos, stop}, tokens, out, counts, replaced, scratch)) {
        copied = pos = stop;
        continue;
      }
      // No item after all: read it as the word (or byte) it starts with.
      for (stop = pos; stop < text.size() && IsAlnumByte(text[stop]);) ++stop;
      if (stop == pos) ++stop;
    }
    // Most words start no device name: one look at a table tells.
    size_t word = IsAlnumByte(text[pos]) ? stop - pos : 0;
    size_t number, termEnd;
    if ((wordStarts_[static_cast<unsigned char>(text[pos])] &
         (uint64_t(1) << std::min<size_t>(word, 63))) &&
        TermAt(text, pos, pos + word, number, termEnd)) {
      ReplaceTerm(text, number, pos, termEnd, tokens, out, counts, replaced, copied);
      pos = termEnd;
      continue;
    }
    pos = stop;
  }
  out.append(base + copied, pos - copied);
  return pos;
}

size_t TextMasker::PathEnd(const std::string& text, size_t first, char separator) const {
  auto nameEnd = [&](size_t at) {
    while (at < text.size() && !EndsName(text[at])) ++at;
    return at;
  };
  size_t pos = first;
  if (separator == '\\') {
    // "\\server": the server's name, then the path on it.
    pos = first + 1;
    while (pos < text.size() && (IsAsciiAlnum(text[pos]) || IsServerPunct(text[pos]))) ++pos;
    if (pos >= text.size() || text[pos] != separator) return pos;
  }
  ++pos;  // past the separator
  // A listed share, whole even when it holds spaces and ends the path.
  for (size_t index : shares_) {
    const NamedTerm& share = terms_[index];
    size_t stop = pos + share.key.size();
    if (stop <= text.size() && share.At(text.data() + pos)) {
      if (stop < text.size() && text[stop] == separator) {
        pos = stop + 1;
        break;
      }
      if (stop == text.size() || !IsWordChar(text[stop])) return stop;
    }
  }
  for (;;) {
    // One name, with single spaces inside it: a folder's reaches the next
    // separator; the last one holds spaces only when it ends in a suffix
    // (".jpg"), so that "IMG_1.JPG from 10.0.0.7" ends at ".JPG".
    size_t firstWord = StartsSerialLabel(text, pos) ? pos : nameEnd(pos);
    if (firstWord == pos) return pos > first + 1 ? pos - 1 : pos;
    size_t stop = firstWord, lastWithSuffix = 0;
    bool plain =
        std::string_view(text).substr(pos, firstWord - pos).find('.') == std::string_view::npos;
    while (stop + 1 < text.size() && text[stop] == ' ' && !EndsName(text[stop + 1]) &&
           !StartsSerialLabel(text, stop + 1)) {
      size_t wordStart = stop + 1;
      stop = nameEnd(wordStart);
      std::string_view word = std::string_view(text).substr(wordStart, stop - wordStart);
      size_t dot = word.find('.');
      if (plain && dot != std::string_view::npos && dot + 1 < word.size() &&
          word.find('.', dot + 1) == std::string_view::npos && word.size() - dot - 1 <= 5 &&
          isalpha(static_cast<unsigned char>(word[dot + 1]))) {
        lastWithSuffix = stop;
      }
      if (dot != std::string_view::npos) plain = false;
    }
    if (stop < text.size() && text[stop] == separator) {
      pos = stop + 1;
      continue;
    }
    return lastWithSuffix ? lastWithSuffix : firstWord;
  }
}

size_t TextMasker::EscapedPathEnd(std::string_view text, Escape escape, Scratch& scratch) const {
  // Only a blank or a separator may stand inside a path.
  Unescape(text, escape, scratch.plain, &scratch.at,
           [](char c) { return EndsName(c) && c != ' ' && c != '/'; });
  return scratch.at[PathEnd(scratch.plain, scratch.plain.find('/', 1), '/')];
}

std::string TextMasker::MaskName(std::string_view name, Tokens& tokens, ItemCounts& counts) const {
  size_t stem = name.size();
  for (size_t dot; stem > 0 && (dot = name.rfind('.', stem - 1)) != std::string_view::npos &&
                   dot > 0 && IsFileSuffix(name.substr(dot + 1, stem - dot - 1));) {
    stem = dot;
  }
  std::string masked;
  Mask(name.substr(0, stem), tokens, masked, counts);
  masked.append(name.substr(stem));
  return masked;
}

bool TextMasker::ReplaceMatch(const Match& match, Tokens& tokens, std::string& out,
                              ItemCounts& counts, uint64_t& replaced, Scratch& scratch) const {
  std::string_view span = match.span();
  auto replace = [&](ItemKind kind, std::string_view key, std::string_view original) {
    out += tokens.TokenFor(kind, key, original);
    ++counts[KindIndex(kind)];
    ++replaced;
  };
  std::string& keyBuf = scratch.key;
  // The zero and broadcast addresses identify nothing and stay.
  auto replaceMac = [&](std::string_view mac) {
    std::string_view key = MacKey(mac, keyBuf);
    if (key == "00:00:00:00:00:00" || key == "ff:ff:ff:ff:ff:ff") {
      out.append(mac.data(), mac.size());
    } else {
      replace(ItemKind::kMac, key, mac);
    }
  };
  switch (match.lexeme) {
    case Lexeme::kVolumePath:
    case Lexeme::kUncPath:
      ReplacePath(span, tokens, out, counts, replaced);
      return true;
    case Lexeme::kUrlVolumePath:
    case Lexeme::kJsonVolumePath: {
      Escape escape = EscapeOf(match.lexeme, span);
      Unescape(span, escape, scratch.plain, nullptr);
      ReplacePath(scratch.plain, tokens, out, counts, replaced, escape);
      return true;
    }
    case Lexeme::kEmail:
      // "alice%40example.com" in a URL is the address "alice@example.com".
      replace(ItemKind::kEmail,
              span.find('@') == std::string_view::npos ? UrlDecodedLower(span, keyBuf)
                                                       : LowerInto(span, keyBuf),
              span);
      return true;
    case Lexeme::kSerial:
    case Lexeme::kDiskName: {
      size_t value, end;
      if (match.lexeme == Lexeme::kSerial) {
        value = span.find_last_of(" \t:=#>\"'") + 1;
        end = span.size();
      } else {
        DiskNameSerial(span, value, end);
      }
      std::string_view serial = span.substr(value, end - value);
      // "serial console", "serial port ttyS0": words, not serials.
      if (!HasDigit(serial) || serial.size() < 4) return false;
      ItemKind kind;
      std::string_view key;
      if (match.lexeme == Lexeme::kSerial) {
        out.append(span.data(), value);
      } else {
        // The bus, then the model's fields up to the serial, each ending
        // in '_': one that is a device name ("usb-jsmith_Flash_…") is masked.
        size_t at = span.find('-') + 1;
        out.append(span.data(), at);
        for (size_t stop; at < value; at = stop + 1) {
          stop = span.find('_', at);
          std::string_view field = span.substr(at, stop - at);
          if (FindTerm(field, kind, key)) {
            replace(kind, key, field);
          } else {
            out.append(field);
          }
          out += '_';
        }
      }
      if (!FindTerm(serial, kind, key)) {
        kind = ItemKind::kDiskSerial;
        key = serial;
      }
      replace(kind, key, serial);
      out.append(span.substr(end));
      return true;
    }
    case Lexeme::kMac:
      if (!Standalone(match.text, match.start, match.end)) return false;
      replaceMac(span);
      return true;
    case Lexeme::kMacHeader: {
      // "MAC=" destination ":" source ":" the rest, which is no address.
      constexpr size_t kField = 4, kMacText = 17;
      std::string_view rest = span.substr(kField);
      out.append(span.data(), kField);
      replaceMac(rest.substr(0, kMacText));
      out += ':';
      replaceMac(rest.substr(kMacText + 1, kMacText));
      out.append(rest.substr(2 * kMacText + 1));
      return true;
    }
    case Lexeme::kTokenShape: {
      // Glued to letters or digits it is part of a longer word; the key is
      // the text itself, which no other item of its kind spells but a name
      // of the device that is the same text.
      ItemKind kind;
      if (!HostEdges(match.text, match.start, match.end) || !KindOfTokenShape(span, kind)) {
        return false;
      }
      replace(kind, span, span);
      return true;
    }
    case Lexeme::kIpv6:
      if (!Ipv6Key(match.text, match.start, match.end, keyBuf)) return false;
      replace(ItemKind::kIpv6, keyBuf, span);
      return true;
    case Lexeme::kIpv4: {
      if (!Standalone(match.text, match.start, match.end)) return false;
      std::string_view key = Ipv4Key(span, keyBuf);
      if (IsIgnoredIpv4(key)) {
        out.append(span.data(), span.size());
      } else {
        replace(ItemKind::kIpv4, key, span);
      }
      return true;
    }
    default:
      return false;
  }
}

// "/volume1/photo/2019/IMG_0412.JPG" -> "/volume1/share-01/name-0001/name-0002",
// "\\host-01\Alice Private\tax.pdf" -> "\\host-02\share-01\name-0001". A
// name that is also one of the device's terms (a user's home folder) gets
// that term's token.
void TextMasker::ReplacePath(std::string_view path, Tokens& tokens, std::string& out,
                             ItemCounts& counts, uint64_t& replaced, Escape escape) const {
  const bool unc = path.front() == '\\';
  const char separator = unc ? '\\' : '/';
  auto emit = [&](ItemKind kind, std::string_view key, std::string_view name) {
    out += tokens.TokenFor(kind, key, name);
    ++counts[KindIndex(kind)];
    ++replaced;
  };
  // The volume ("/volume1") stays; a UNC path's server is a host.
  size_t pos = unc ? 2 : path.find('/', 1);
  AppendEscaped(out, path.substr(0, pos), escape);
  int depth = unc ? -1 : 0;  // -1: the server, 0: the share, then folders and files
  while (pos < path.size()) {
    if (path[pos] == separator) {
      AppendEscaped(out, path.substr(pos, 1), escape);
      ++pos;
    }
    size_t next = std::min(path.find(separator, pos), path.size());
    std::string_view name = path.substr(pos, next - pos);
    ItemKind kind;
    std::string_view key;
    if (name.empty()) {
    } else if (depth >= 0 && (name.front() == '@' || name.front() == '#')) {
      // A system area (@tmp, @appstore) holds no one's data: keep the rest,
      // but for words after a blank, which are no part of its name (the
      // path took them in as a spaced name) and are masked as text.
      std::string_view kept = depth == 0 ? path.substr(pos) : name;
      size_t blank = std::min(kept.find(' '), kept.size());
      AppendEscaped(out, kept.substr(0, blank), escape);
      if (blank < kept.size()) {
        std::string rest;
        AppendEscaped(rest, kept.substr(blank), escape);
        replaced += Mask(rest, tokens, out, counts);
      }
      if (depth == 0) return;
    } else if (FindTerm(name, kind, key)) {
      emit(kind, key, name);
    } else if (depth < 0) {
      struct in_addr v4;
      std::string server(name);
      emit(inet_pton(AF_INET, server.c_str(), &v4) == 1 ? ItemKind::kIpv4 : ItemKind::kHost,
           LowerInto(name, server), name);
    } else {
      emit(depth == 0 ? ItemKind::kShare : ItemKind::kPath, name, name);
    }
    ++depth;
    pos = next;
  }
}

std::string MaskText(const TextMasker& masker, TokenTable& table, std::string_view text) {
  TokenCache cache(table);
  ItemCounts counts{};
  std::string out;
  masker.Mask(text, cache, out, counts);
  return out;
}

}  // namespace veldmask
