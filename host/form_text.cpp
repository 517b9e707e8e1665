/*
 * Splits form text at '&' and then at '=' before it unescapes either half, so %26 and %3D end up
 * as data and never as separators.
 */
#include "form_text.h"

namespace veldhost {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Unescape(const std::string& text, size_t begin, size_t end) {
  std::string out;
  out.reserve(end - begin);
  // An escape cut off by the end of its half, such as a final "%2", is copied as written.
  for (size_t i = begin; i < end; ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < end && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> DecodeFormText(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> fields;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('&', pos);
    if (end == std::string::npos) end = text.size();
    size_t eq = text.find('=', pos);
    // An '=' past this field's '&' belongs to a later field: in "a&b=1" end is 1 and eq is 3, so
    // eq becomes 1.
    if (eq == std::string::npos || eq > end) eq = end;
    std::string name = Unescape(text, pos, eq);
    if (!name.empty()) fields.emplace_back(name, eq < end ? Unescape(text, eq + 1, end) : "");
    pos = end + 1;
  }
  return fields;
}

}  // namespace veldhost
