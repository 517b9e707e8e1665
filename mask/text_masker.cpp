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

const char kEmailPattern[] = "[A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(?:\\.[A-Za-z0-9-]+)*\\.[A-Za-z]{2,}";
// "Serial Number: WD-WCC4N1234567", "serial=S3Z9NB0K123456", "SerialNo: ..."
const char kSerialPattern[] =
    "\\b(?i:serial)(?:[ _]?(?i:number|no)\\.?)?[ \\t]*[:=][ \\t]*\"?[A-Za-z0-9][A-Za-z0-9_-]{3,}";
const char kPathNameChars[] = "[^/\\s\"'<>|:;,=()\\[\\]{}]+";
const char kVolumePrefix[] = "/volume";
const char kMacPattern[] = "\\b(?:[0-9A-Fa-f]{2}[:-]){5}[0-9A-Fa-f]{2}\\b";

bool IsWordChar(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_'; }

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

bool CaseBlind(ItemKind kind) { return kind == ItemKind::kHost || kind == ItemKind::kDomain; }

std::string TermPattern(const Term& term) {
  std::string pattern = IsWordChar(term.text.front()) ? "\\b" : "";
  pattern +=
      CaseBlind(term.kind) ? "(?i:" + RE2::QuoteMeta(term.text) + ")" : RE2::QuoteMeta(term.text);
  if (IsWordChar(term.text.back())) pattern += "\\b";
  return pattern;
}

bool StartsWithNoCase(std::string_view text, const char* prefix) {
  size_t n = strlen(prefix);
  return text.size() >= n && strncasecmp(text.data(), prefix, n) == 0;
}

bool IsMac(std::string_view m) {
  if (m.size() != 17) return false;
  for (size_t i = 2; i < 17; i += 3) {
    if (m[i] != ':' && m[i] != '-') return false;
  }
  return true;
}

// Lower case with ':' separators, in `buf`.
std::string_view MacKey(std::string_view m, std::string& buf) {
  LowerInto(m, buf);
  std::replace(buf.begin(), buf.end(), '-', ':');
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
  std::vector<std::string> alternatives = {
      kEmailPattern,
      kSerialPattern,
      std::string(kVolumePrefix) + "[0-9]+/" + kPathNameChars + "(?:/" + kPathNameChars + ")*",
      kMacPattern,
      Ipv6Pattern(),
      "\\b" + Ipv4Pattern() + "\\b",
  };
  std::vector<Term> named;
  for (const Term& term : terms) {
    if (term.text.size() < 2) continue;
    std::string key = CaseBlind(term.kind) ? Lower(term.text) : term.text;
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
    bool same = CaseBlind(term.kind) ? strncasecmp(term.key.data(), text.data(), text.size()) == 0
                                     : memcmp(term.key.data(), text.data(), text.size()) == 0;
    if (same) {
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
  if (span.front() == '/') {
    ReplaceVolumePath(span, tokens, out, counts, replaced);
    return true;
  }
  ItemKind kind;
  std::string_view key;
  size_t number;
  if (FindTerm(span, kind, key, &number)) {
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
  if (StartsWithNoCase(span, "serial")) {
    size_t value = span.find_first_of(":=");
    value = span.find_first_not_of(" \t\"", value + 1);
    out.append(span.data(), value);
    std::string_view serial = span.substr(value);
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

// "/volume1/photo/2019/IMG_0412.JPG" -> "/volume1/share-01/name-0001/name-0002".
// A name that is also one of the device's terms (a user's home folder) gets
// that term's token.
void TextMasker::ReplaceVolumePath(std::string_view path, Tokens& tokens, std::string& out,
                                   ItemCounts& counts, uint64_t& replaced) const {
  size_t volumeEnd = path.find('/', 1);
  out.append(path.data(), volumeEnd + 1);
  size_t pos = volumeEnd + 1;
  bool share = true;
  while (pos < path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view name = path.substr(pos, next - pos);
    if (name.front() == '@' || name.front() == '#') {
      // A system area (@tmp, @appstore) holds no one's data: keep the rest.
      if (share) {
        out.append(name.data(), path.size() - pos);
        return;
      }
      out.append(name.data(), name.size());
    } else {
      ItemKind kind;
      std::string_view key;
      if (!FindTerm(name, kind, key)) {
        kind = share ? ItemKind::kShare : ItemKind::kPath;
        key = name;
      }
      out += tokens.TokenFor(kind, key, name);
      ++counts[KindIndex(kind)];
      ++replaced;
    }
    share = false;
    if (next < path.size()) out += '/';
    pos = next + 1;
  }
}

}  // namespace veldmask
