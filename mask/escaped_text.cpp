/*
 * Converts between plain text and its URL or JSON escaped form, so that a path found escaped can
 * be handled as plain text. Unescape decodes a bounded stretch and can record where each plain
 * byte came from, which lets a caller map a position in the plain text back to the escaped one.
 * AppendEscapedBytes goes the other way, and UrlEscapeOf picks the hex case it should use.
 * Malformed escapes are not errors: their characters are taken literally.
 */
#include "escaped_text.h"

#include "text_encoding.h"

namespace veldmask {

namespace {

constexpr size_t kLongestPath = 4096;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte "%XX" at `text[i]` stands for, or -1 when there is none.
int EscapedByteAt(std::string_view text, size_t i) {
  // All three characters must be inside the text. "%2F" gives 2 * 16 + 15 = 47, the slash.
  if (text[i] != '%' || i + 2 >= text.size()) return -1;
  int high = HexValue(text[i + 1]), low = HexValue(text[i + 2]);
  return high < 0 || low < 0 ? -1 : high * 16 + low;
}

// The UTF-16 unit JSON's "\uXXXX" at `text[i]` stands for, or -1.
int JsonUnitAt(std::string_view text, size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int unit = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int digit = HexValue(text[k]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// JSON's escape at `text[i]` ("\/", or "\u00e9" as json_encode writes
// letters beyond ASCII) in UTF-8 in `plain`; its length, 0 when none is.
size_t JsonEscapeAt(std::string_view text, size_t i, std::string& plain) {
  if (text[i] != '\\' || i + 1 >= text.size()) return 0;
  if (text[i + 1] == '/') {
    plain += '/';
    return 2;
  }
  int unit = JsonUnitAt(text, i);
  if (unit < 0) return 0;
  if (unit >= 0xd800 && unit < 0xdc00) {
    int low = JsonUnitAt(text, i + 6);
    if (low < 0xdc00 || low >= 0xe000) return 0;
    AppendUtf8(0x10000 + ((static_cast<uint32_t>(unit) - 0xd800) << 10) + (low - 0xdc00), plain);
    return 12;
  }
  if (unit >= 0xdc00 && unit < 0xe000) return 0;
  AppendUtf8(static_cast<uint32_t>(unit), plain);
  return 6;
}

// Tests the raw escaped byte, before decoding: "%20" does not end a URL's text although a bare
// blank does. JSON text may hold blanks, so only control bytes and the quote end it.
bool EndsEscaped(unsigned char c, Escape escape) {
  if (escape == Escape::kJson) return c < 0x20 || c == '"';
  return c <= ' ' || c == '"' || c == '\'' || c == '&' || c == '<' || c == '>' || c == '\\' ||
         c == 0x7f;
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

void Unescape(std::string_view escaped, Escape escape, std::string& plain,
              std::vector<uint32_t>* at, bool (*endsPath)(char)) {
  plain.clear();
  if (at) at->clear();
  size_t i = 0;
  // Three escaped bytes a plain one at most ("%E5", "\u00e9" for two
  // bytes), the last escape (12 bytes at most) included: the masker's
  // pieces keep that much text ahead.
  while (i < escaped.size() && plain.size() < kLongestPath && i + 12 <= 3 * kLongestPath &&
         !EndsEscaped(static_cast<unsigned char>(escaped[i]), escape)) {
    size_t before = plain.size(), length = 0;
    if (escape == Escape::kJson) {
      length = JsonEscapeAt(escaped, i, plain);
    } else if (int byte = EscapedByteAt(escaped, i); byte >= 0) {
      plain += static_cast<char>(byte);
      length = 3;
    }
    // No valid escape starts here, so the byte stands for itself. This also guarantees progress
    // and that plain is not empty when its last byte is tested below.
    if (length == 0) {
      plain += escaped[i];
      length = 1;
    }
    if (at) at->insert(at->end(), plain.size() - before, static_cast<uint32_t>(i));
    i += length;
    if (endsPath && endsPath(plain.back())) break;
  }
  if (at) at->push_back(static_cast<uint32_t>(i));
}

void AppendEscapedBytes(std::string& out, std::string_view plain, Escape escape) {
  static const char kUpper[] = "0123456789ABCDEF", kLower[] = "0123456789abcdef";
  const char* hex = escape == Escape::kUrlLower ? kLower : kUpper;
  for (char c : plain) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (escape == Escape::kJson) {
      if (c == '/') out += '\\';
      out += c;
    } else if (IsUnreserved(byte)) {
      out += c;
    } else {
      out += '%';
      out += hex[byte >> 4];
      out += hex[byte & 15];
    }
  }
}

Escape UrlEscapeOf(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    // An escape of digits alone, such as "%20", does not settle the case, so the search goes on:
    // "%20%2f" is lower case because of its "f".
    if (EscapedByteAt(text, i) < 0) continue;
    for (char c : text.substr(i + 1, 2)) {
      if (c >= 'a' && c <= 'f') return Escape::kUrlLower;
      if (c >= 'A' && c <= 'F') return Escape::kUrl;
    }
  }
  return Escape::kUrl;
}

// The result points into buf and holds only until buf changes. Decoding is done once, so "%2541"
// gives "%41" and not "a"; only ASCII letters are made small.
std::string_view UrlDecodedLower(std::string_view text, std::string& buf) {
  buf.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    int byte = EscapedByteAt(text, i);
    char c = byte < 0 ? text[i] : static_cast<char>(byte);
    if (byte >= 0) i += 2;
    buf += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return buf;
}

}  // namespace veldmask
