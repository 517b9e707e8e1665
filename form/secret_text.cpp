/*
 * Masks a secret in text, in its plain and its JSON-escaped form, and cuts long server text for
 * the log.
 */
#include "secret_text.h"

#include <json/json.h>

const char kRedactedSecret[] = "********";

namespace {

void ReplaceAll(std::string& text, const std::string& needle) {
  if (needle.empty()) return;
  std::string out;
  size_t from = 0;
  for (size_t at; (at = text.find(needle, from)) != std::string::npos; from = at + needle.size()) {
    out.append(text, from, at - from);
    out += kRedactedSecret;
  }
  // A hit moves from past 0, so 0 means there was none.
  if (from == 0) return;
  out.append(text, from, std::string::npos);
  text.swap(out);
}

}  // namespace

std::string RedactSecret(const std::string& text, const std::string& secret) {
  if (secret.empty()) return text;
  std::string out = text;
  ReplaceAll(out, secret);
  // A secret a"b stands in raw JSON as a\"b, which the plain search misses; the outer quotes are
  // cut off.
  std::string quoted = Json::valueToQuotedString(secret.c_str());
  std::string escaped = quoted.size() >= 2 ? quoted.substr(1, quoted.size() - 2) : quoted;
  if (escaped != secret) ReplaceAll(out, escaped);
  return out;
}

std::string LoggableServerText(const std::string& text, const std::string& secret) {
  // Masking comes before the cut, which could otherwise leave the first part of a secret.
  std::string out = RedactSecret(text, secret);
  if (out.size() > kMaxLoggedServerText) {
    size_t full = out.size();
    out.resize(kMaxLoggedServerText);
    out += "... (" + std::to_string(full) + " bytes)";
  }
  return out;
}
