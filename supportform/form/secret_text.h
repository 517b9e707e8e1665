// Keeping the account password out of log lines and notifications.
//
// The support server and the account service may quote what they were sent;
// every text of theirs that the module logs or shows passes through here.
#ifndef SF_SECRET_TEXT_H_
#define SF_SECRET_TEXT_H_

#include <stddef.h>

#include <string>

namespace supportform::form {

extern const char kRedactedSecret[];  // "********"
// The longest server text a log line quotes; the rest is cut (the server's
// answer can be any size).
const size_t kMaxLoggedServerText = 8192;

// `text` with every occurrence of `secret`, and of its JSON-escaped form,
// replaced by kRedactedSecret. An empty secret changes nothing.
std::string RedactSecret(const std::string& text, const std::string& secret);

// RedactSecret, then with control bytes escaped as LogSafeText does (so a
// line feed of the server's cannot split or forge a syslog record), then
// cut to kMaxLoggedServerText bytes with a note of the full size.
std::string LoggableServerText(const std::string& text, const std::string& secret);

}  // namespace supportform::form

#endif  // SF_SECRET_TEXT_H_
