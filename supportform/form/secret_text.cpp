/*
 * Masks a secret inside a text and prepares server text for log lines. One replacement helper does
 * the masking; the log variant then escapes and cuts the masked text, so the cut cannot split a
 * password before it is found.
 */
#include "form/secret_text.h"

#include <json/json.h>

#include "module/log_text.h"

namespace supportform::form {

const char kRedactedSecret[] = "********";

namespace {

void ReplaceAll(std::string& text, const std::string& needle) {
  if (needle.empty()) return;
  std::string out;
  size_t from = 0;
  // The search resumes behind each match in the original text, so inserted asterisks are not
  // scanned again and a secret of asterisks still ends the loop.
  for (size_t at; (at = text.find(needle, from)) != std::string::npos; from = at + needle.size()) {
    out.append(text, from, at - from);
    out += kRedactedSecret;
  }
  if (from == 0) return;
  out.append(text, from, std::string::npos);
  text.swap(out);
}

}  // namespace

std::string RedactSecret(const std::string& text, const std::string& secret) {
  if (secret.empty()) return text;
  std::string out = text;
  ReplaceAll(out, secret);
  std::string quoted = Json::valueToQuotedString(secret.c_str());
  std::string escaped = quoted.size() >= 2 ? quoted.substr(1, quoted.size() - 2) : quoted;
  if (escaped != secret) ReplaceAll(out, escaped);
  return out;
}

std::string LoggableServerText(const std::string& text, const std::string& secret) {
  // Redacted first: once escaped, a password holding a control byte would
  // no longer be found.
  const std::string redacted = RedactSecret(text, secret);
  std::string out = LogSafeText(redacted);
  if (out.size() > kMaxLoggedServerText) {
    out.resize(kMaxLoggedServerText);
    // Never end inside an escape such as "\x0a".
    size_t slash = out.rfind('\\');
    // A tail of "\x0" is 3 bytes, short of a full escape, and is dropped; a whole "\x0a" is 4 and
    // stays.
    if (slash != std::string::npos && out.size() - slash < 4 &&
        (slash + 1 == out.size() || out[slash + 1] == 'x'))
      out.resize(slash);
    out += "... (" + std::to_string(redacted.size()) + " bytes)";
  }
  return out;
}

}  // namespace supportform::form
