// Text as URLs and JSON escape it: a web server's log writes a path in a
// query as "%2Fvolume1%2FAlice%20Private", PHP's json_encode writes it as
// "\/volume1\/Alice Private" (a letter beyond ASCII as "\u00e9"). The
// masker reads such a path back into plain text, masks that, and writes
// what is not a token escaped again the way it stood.
#ifndef VELD_MASK_ESCAPED_TEXT_H_
#define VELD_MASK_ESCAPED_TEXT_H_

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

namespace veldmask {

enum class Escape {
  kNone,
  kUrl,       // "%2F", upper-case hex digits
  kUrlLower,  // "%2f"
  kJson,      // "\/" (and "\u00e9" read as UTF-8)
};

// The plain text at the start of `escaped`, in `plain`: up to the first
// byte that cannot stand in such an escaped text (a blank, a quote or '&'
// for a URL; a quote or a control byte for JSON) or the longest path, 4096
// bytes, read from at most three times as many escaped ones. `at`, when
// given, gets where each plain byte starts in `escaped` and, last, where
// the plain text ends there. `endsPath`, when given, stops it after a plain
// byte it is true for (what no path reads past): each path is read about
// once, however many start in a run of escaped text.
void Unescape(std::string_view escaped, Escape escape, std::string& plain,
              std::vector<uint32_t>* at, bool (*endsPath)(char) = nullptr);

// Appends `plain` to `out`, escaped as `escape` says: for a URL every byte
// but letters, digits and "-._~". Inline: every plain path's parts come
// through here.
void AppendEscapedBytes(std::string& out, std::string_view plain, Escape escape);
inline void AppendEscaped(std::string& out, std::string_view plain, Escape escape) {
  if (escape == Escape::kNone) {
    out.append(plain);
  } else {
    AppendEscapedBytes(out, plain, escape);
  }
}

// How `text` writes a URL's "%XX": by the case of the first hex letter in
// one (upper case when none has any).
Escape UrlEscapeOf(std::string_view text);

// `text` with every "%XX" read as its byte, in `buf`, in small letters.
std::string_view UrlDecodedLower(std::string_view text, std::string& buf);

}  // namespace veldmask

#endif  // VELD_MASK_ESCAPED_TEXT_H_
