#include "text_masker.h"

#include <arpa/inet.h>
#include <re2/re2.h>
#include <string.h>

#include <algorithm>

namespace veldmask {

namespace {

const char kHex[] = "[0-9A-Fa-f]";
const char kOctet[] = "(?:25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])";

std::string Ipv4Pattern() {
  std::string octet = kOctet;
  return "(?:" + octet + "\\.){3}" + octet;
}

// Candidates only: a full eight-group form or one with "::", optionally
// ending in an IPv4 address. inet_pton decides what is an address, so the
// pattern may be loose; without "::" or eight groups it cannot meet clock
// times such as 12:30:01.
std::string Ipv6Pattern() {
  std::string h = std::string(kHex) + "{1,4}";
  std::string groups = "(?:" + h + "(?::" + h + "){0,6})?";
  std::string v4 = Ipv4Pattern();
  return "(?:(?:" + h + ":){6}" + v4 + "|" + groups + "::(?:" + h + ":){0,5}" + v4 + "|(?:" + h +
         ":){7}" + h + "|" + groups + "::" + groups + ")";
}

// Bytes from 0x80 up are letters: UTF-8 sequences and Latin-1 alike, so
// that "müller@bücher.example" is one address in either encoding.
const char kEmailPattern[] =
    "[A-Za-z0-9._%+\\x80-\\xff-]+@[A-Za-z0-9\\x80-\\xff-]+(?:\\.[A-Za-z0-9\\x80-\\xff-]+)*"
    "\\.[A-Za-z\\x80-\\xff]{2,}";
// "Serial Number: WD-WCC4N1234567", "serial=S3Z9NB0K123456", "SerialNo: ...",
// "S/N: ...", "serial_no WD-...": a label, then the value after ':', '=',
// '#' or blanks (a value without a digit is a word, not a serial: see
// SerialValue).
const char kSerialPattern[] =
    "(?i:\\bserial(?:[ _]?(?:number|num|no))?|\\bs/n)\\.?(?:[ \\t]*[:=#][ \\t]*|[ \\t]+)\"?"
    "[A-Za-z0-9][A-Za-z0-9_-]{3,}";
// One word of a file or folder name, and one without dots (for the words of
// a spaced name before its suffix).
const char kNameWord[] = "[^/\\\\\\s\"'<>|:;,=()\\[\\]{}*?]+";
const char kPlainWord[] = "[^/\\\\\\s\"'<>|:;,=()\\[\\]{}*?.]+";
const char kVolumePrefix[] = "/volume";
// 00:11:32:8f:3a:c3, 00-11-32-8F-3A-C3 and Cisco's 0011.328f.3ac3.
const char kMacPattern[] =
    "\\b(?:(?:[0-9A-Fa-f]{2}[:-]){5}[0-9A-Fa-f]{2}|[0-9A-Fa-f]{4}\\.[0-9A-Fa-f]{4}\\.[0-9A-Fa-f]{4}"
    ")"
    "\\b";

// A path below a volume ("/volume1/Family Pictures/Grandma Birthday.jpg")
// or a UNC path ("\\host-01\Alice Private\tax.pdf"). Names may hold single
// spaces: a folder's up to the next separator, the last name's only when it
// ends in a suffix (".jpg"), so that "IMG_1.JPG from 10.0.0.7" ends at ".JPG".
// `shares` (an alternation of the device's share names) comes first for the
// first name, so that a share with spaces is whole even at the path's end.
std::string PathPattern(const std::string& start, const std::string& separator,
                        const std::string& shares) {
  std::string word = kNameWord, plain = kPlainWord;
  std::string folder = word + "(?: " + word + ")*";
  std::string last = plain + "(?: " + plain + ")+\\.[A-Za-z][A-Za-z0-9]{0,4}\\b|" + word;
  std::string rest = "(?:" + folder + separator + ")*(?:" + last + ")";
  if (shares.empty()) return start + separator + rest;
  return start + separator + "(?:(?i:" + shares + ")(?:" + separator + rest + "|\\b)|" + rest + ")";
}

bool IsWordChar(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_'; }

bool IsAsciiAlnum(char c) { return isalnum(static_cast<unsigned char>(c)) != 0; }

char LowerChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = LowerChar(c);
  return lower;
}

// The lower-case form of `text` in `buf`, which is reused from match to
// match so that it costs no allocation.
std::string_view LowerInto(std::string_view text, std::string& buf) {
  buf.resize(text.size());
  for (size_t i = 0; i < text.size(); ++i) buf[i] = LowerChar(text[i]);
  return buf;
}

// The device's names match in any case: account, share and host names are
// case-blind on the device itself, and serials are printed in both cases.
std::string TermPattern(const Term& term) {
  // A host name also stands inside longer words ("vx420_backup",
  // "vx420-1"): its edges are checked after the match (HostEdges).
  bool edges = term.kind != ItemKind::kHost;
  std::string pattern = edges && IsWordChar(term.text.front()) ? "\\b" : "";
  pattern += "(?i:" + RE2::QuoteMeta(term.text) + ")";
  if (edges && IsWordChar(term.text.back())) pattern += "\\b";
  return pattern;
}

// A host name is not part of a longer name: no ASCII letter or digit
// touches it ("_" and "-" may: "vx420_backup"; so may other bytes, whose
// encoding cannot be told: masking too much is the safe side).
bool HostEdges(std::string_view text, size_t start, size_t end) {
  return (start == 0 || !IsAsciiAlnum(text[start - 1])) &&
         (end == text.size() || !IsAsciiAlnum(text[end]));
}

bool HasDigit(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return isdigit((unsigned char)c); });
}

bool StartsWithNoCase(std::string_view text, const char* prefix) {
  size_t n = strlen(prefix);
  return text.size() >= n && strncasecmp(text.data(), prefix, n) == 0;
}

bool IsMac(std::string_view m) {
  if (m.size() == 14) return m[4] == '.' && m[9] == '.';
  if (m.size() != 17) return false;
  for (size_t i = 2; i < 17; i += 3) {
    if (m[i] != ':' && m[i] != '-') return false;
  }
  return true;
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

bool IsIgnoredIpv4(std::string_view m) {
  return m.substr(0, 4) == "127." || m == "0.0.0.0" || m == "255.255.255.255";
}

// The address in canonical form (lower case, compressed); false when the
// candidate is no address, or stands inside a longer word ("std::map").
bool Ipv6Key(std::string_view text, size_t start, size_t end, std::string& key) {
  auto glued = [](char c) { return IsWordChar(c) || c == ':'; };
  if (start > 0 && (glued(text[start - 1]) || text[start - 1] == '.')) return false;
  if (end < text.size()) {
    if (glued(text[end])) return false;
    if (text[end] == '.' && end + 1 < text.size() && isdigit((unsigned char)text[end + 1])) {
      return false;
    }
  }
  std::string candidate(text.substr(start, end - start));
  struct in6_addr addr;
  if (inet_pton(AF_INET6, candidate.c_str(), &addr) != 1) return false;
  char canonical[INET6_ADDRSTRLEN];
  if (!inet_ntop(AF_INET6, &addr, canonical, sizeof(canonical))) return false;
  key = canonical;
  return key != "::" && key != "::1";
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
  std::string_view text;  // the whole text
  size_t start;
  size_t end;
  std::string_view span() const { return text.substr(start, end - start); }
};

TextMasker::TextMasker(const std::vector<Term>& terms) : given_(terms) {
  // Alternatives are tried in this order at one position: an e-mail address
  // before the user name at its start, an IPv6 address with an embedded IPv4
  // one before the shorter forms, longer names before their prefixes.
  // Share names, longest first, for the first name of a path.
  std::vector<std::string> shareNames;
  for (const Term& term : terms) {
    if (term.kind == ItemKind::kShare && term.text.size() >= 2) shareNames.push_back(term.text);
  }
  std::stable_sort(shareNames.begin(), shareNames.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string shares;
  for (const std::string& name : shareNames) {
    if (!shares.empty()) shares += '|';
    shares += RE2::QuoteMeta(name);
  }
  std::vector<std::string> alternatives = {
      kEmailPattern,
      kSerialPattern,
      PathPattern(std::string(kVolumePrefix) + "[0-9]+", "/", shares),
      PathPattern("\\\\\\\\[A-Za-z0-9][A-Za-z0-9._-]*", "\\\\", shares),
      kMacPattern,
      Ipv6Pattern(),
      "\\b" + Ipv4Pattern() + "\\b",
  };
  std::vector<Term> named;
  for (const Term& term : terms) {
    if (term.text.size() < 2) continue;
    std::string key = Lower(term.text);
    if (std::any_of(terms_.begin(), terms_.end(),
                    [&](const NamedTerm& known) { return known.key == key; })) {
      continue;
    }
    named.push_back(term);
    termStarts_[static_cast<unsigned char>(LowerChar(term.text.front()))] = true;
    if (byLength_.size() <= key.size()) byLength_.resize(key.size() + 1);
    byLength_[key.size()].push_back(terms_.size());
    terms_.push_back(NamedTerm{key, term.kind});
  }
  std::stable_sort(named.begin(), named.end(),
                   [](const Term& a, const Term& b) { return a.text.size() > b.text.size(); });
  for (const Term& term : named) alternatives.push_back(TermPattern(term));

  std::string joined;
  for (const std::string& alternative : alternatives) {
    if (!joined.empty()) joined += '|';
    joined += "(?:" + alternative + ")";
  }
  RE2::Options options;
  // Bytes, not UTF-8: logs mix encodings, and every pattern is ASCII.
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  // Room for the DFA of many names; when it runs out, RE2 falls back to a
  // far slower matcher.
  options.set_max_mem(64 << 20);
  pattern_.reset(new RE2(joined, options));
  if (!pattern_->ok()) error_ = pattern_->error();
}

TextMasker::~TextMasker() = default;

std::unique_ptr<TextMasker> TextMasker::Copy() const {
  return std::unique_ptr<TextMasker>(new TextMasker(given_));
}

bool TextMasker::ok() const { return pattern_->ok(); }

bool TextMasker::FindTerm(std::string_view text, ItemKind& kind, std::string_view& key,
                          size_t* number) const {
  // Most matches are addresses: a look at length and first character spares
  // them the comparisons. A device has a handful of names, so comparing
  // with those of the same length beats hashing.
  if (text.empty() || text.size() >= byLength_.size() ||
      !termStarts_[static_cast<unsigned char>(LowerChar(text.front()))]) {
    return false;
  }
  for (size_t index : byLength_[text.size()]) {
    const NamedTerm& term = terms_[index];
    if (strncasecmp(term.key.data(), text.data(), text.size()) == 0) {
      kind = term.kind;
      key = term.key;
      if (number) *number = index;
      return true;
    }
  }
  return false;
}

uint64_t TextMasker::Mask(std::string_view text, Tokens& tokens, std::string& out,
                          ItemCounts& counts) const {
  uint64_t replaced = 0;
  MaskPart(text, 0, text.size(), tokens, out, counts, replaced);
  return replaced;
}

size_t TextMasker::MaskPart(std::string_view text, size_t from, size_t until, Tokens& tokens,
                            std::string& out, ItemCounts& counts, uint64_t& replaced) const {
  Scratch scratch;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece found;
  size_t pos = from, copied = from;
  while (pos < until && pattern_->Match(input, pos, text.size(), RE2::UNANCHORED, &found, 1)) {
    size_t start = static_cast<size_t>(found.data() - text.data());
    if (start >= until) break;
    Match match{text, start, start + found.size()};
    out.append(text.data() + copied, start - copied);
    if (found.empty() || !ReplaceMatch(match, tokens, out, counts, replaced, scratch)) {
      // Not an item after all (an IPv6 candidate inside a word): go on
      // searching from the next byte, so nothing inside it is missed.
      copied = start;
      pos = start + 1;
      continue;
    }
    copied = pos = match.end;
  }
  size_t end = std::max(copied, until);
  out.append(text.data() + copied, end - copied);
  return end;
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
  auto emit = [&](ItemKind kind, const std::string& token) {
    out += token;
    ++counts[KindIndex(kind)];
    ++replaced;
  };
  auto replace = [&](ItemKind kind, std::string_view key, std::string_view original) {
    emit(kind, tokens.TokenFor(kind, key, original));
  };
  if (span.front() == '/' || span.front() == '\\') {
    ReplacePath(span, tokens, out, counts, replaced);
    return true;
  }
  ItemKind kind;
  std::string_view key;
  size_t number;
  if (FindTerm(span, kind, key, &number)) {
    if (kind == ItemKind::kHost && !HostEdges(match.text, match.start, match.end)) return false;
    // The device's names are most of the matches (the host name starts
    // every syslog line): their tokens come by number.
    emit(kind, tokens.TokenForNumbered(number, kind, key, span));
    return true;
  }
  std::string& lowered = scratch.lowered;
  if (span.find('@') != std::string_view::npos) {
    replace(ItemKind::kEmail, LowerInto(span, lowered), span);
    return true;
  }
  if (StartsWithNoCase(span, "serial") || StartsWithNoCase(span, "s/n")) {
    size_t value = span.find_last_of(" \t:=#\"") + 1;
    std::string_view serial = span.substr(value);
    // "serial console", "serial port ttyS0": words, not serials.
    if (!HasDigit(serial)) return false;
    out.append(span.data(), value);
    if (!FindTerm(serial, kind, key)) {
      kind = ItemKind::kDiskSerial;
      key = serial;
    }
    replace(kind, key, serial);
    return true;
  }
  if (IsMac(span)) {
    std::string_view mac = MacKey(span, lowered);
    if (mac == "00:00:00:00:00:00" || mac == "ff:ff:ff:ff:ff:ff") {
      out.append(span.data(), span.size());
    } else {
      replace(ItemKind::kMac, mac, span);
    }
    return true;
  }
  if (span.find(':') != std::string_view::npos) {
    std::string address;
    if (!Ipv6Key(match.text, match.start, match.end, address)) return false;
    replace(ItemKind::kIpv6, address, span);
    return true;
  }
  if (IsIgnoredIpv4(span)) {
    out.append(span.data(), span.size());
  } else {
    replace(ItemKind::kIpv4, span, span);
  }
  return true;
}

// "/volume1/photo/2019/IMG_0412.JPG" -> "/volume1/share-01/name-0001/name-0002",
// "\\host-01\Alice Private\tax.pdf" -> "\\host-02\share-01\name-0001". A
// name that is also one of the device's terms (a user's home folder) gets
// that term's token.
void TextMasker::ReplacePath(std::string_view path, Tokens& tokens, std::string& out,
                             ItemCounts& counts, uint64_t& replaced) const {
  const bool unc = path.front() == '\\';
  const char separator = unc ? '\\' : '/';
  auto emit = [&](ItemKind kind, std::string_view key, std::string_view name) {
    out += tokens.TokenFor(kind, key, name);
    ++counts[KindIndex(kind)];
    ++replaced;
  };
  // The volume ("/volume1") stays; a UNC path's server is a host.
  size_t pos = unc ? 2 : path.find('/', 1);
  out.append(path.data(), pos);
  int depth = unc ? -1 : 0;  // -1: the server, 0: the share, then folders and files
  while (pos < path.size()) {
    if (path[pos] == separator) {
      out += separator;
      ++pos;
    }
    size_t next = std::min(path.find(separator, pos), path.size());
    std::string_view name = path.substr(pos, next - pos);
    ItemKind kind;
    std::string_view key;
    if (name.empty()) {
    } else if (depth >= 0 && (name.front() == '@' || name.front() == '#')) {
      // A system area (@tmp, @appstore) holds no one's data: keep the rest.
      if (depth == 0) {
        out.append(name.data(), path.size() - pos);
        return;
      }
      out.append(name.data(), name.size());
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

}  // namespace veldmask
