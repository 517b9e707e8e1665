// The line grammar of settings files, shared by readers and the writer.
#ifndef VELD_SYS_SETTINGS_LINE_H_
#define VELD_SYS_SETTINGS_LINE_H_

#include <string>

namespace veldsys {

// Splits one line (without its line feed) of the form `key=value` or
// `key="value"`. Blanks around the key are ignored, a trailing carriage
// return is dropped and one pair of surrounding double quotes is stripped
// from the value. False for lines that hold no '=' (they are kept by writers
// and ignored by readers).
bool SplitSettingsLine(const std::string& line, std::string* key, std::string* value);

// Calls `visit(line)` for every line of `text` (without line feeds); a last
// line without a line feed counts too.
template <typename Visit>
void ForEachLine(const std::string& text, Visit visit) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    visit(text.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace veldsys

#endif  // VELD_SYS_SETTINGS_LINE_H_
