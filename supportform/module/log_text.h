// Client text on its way into a log message.
#ifndef SF_LOG_TEXT_H_
#define SF_LOG_TEXT_H_

#include <string>

namespace supportform {

// `text` with every control byte (below 0x20, and 0x7f) written as "\x"
// and two lowercase hex digits, so a line feed becomes "\x0a" and an
// embedded NUL "\x00". A request's text can then neither end a syslog
// record early nor start one that looks like another program's. All other
// bytes, the backslash and UTF-8 included, are kept as they are. Every
// message that quotes a request's text passes it through here.
std::string LogSafeText(const std::string& text);

}  // namespace supportform

#endif  // SF_LOG_TEXT_H_
