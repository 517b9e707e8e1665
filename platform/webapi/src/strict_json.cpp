// WebAPIUtil: the one strict JSON reader for the system's own texts.
#include <exception>

#include "veld/webapi.h"

namespace VELD {
namespace {

// JSON has no '/' outside its strings. jsoncpp skips a comment where a
// member name is expected even with comments turned off, so this looks for
// one itself.
bool HasSlashOutsideStrings(const std::string& text) {
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (inString && text[i] == '\\') {
      ++i;  // the escaped character cannot end the string
    } else if (text[i] == '"') {
      inString = !inString;
    } else if (!inString && text[i] == '/') {
      return true;
    }
  }
  return false;
}

}  // namespace

bool WebAPIUtil::ParseStrictJson(const std::string& text, Json::Value* out) {
  if (HasSlashOutsideStrings(text)) return false;
  Json::CharReaderBuilder builder;
  builder["failIfExtra"] = true;
  builder["allowComments"] = false;
  builder["allowSpecialFloats"] = false;
  builder["rejectDupKeys"] = true;
  builder["stackLimit"] = 100;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  Json::Value value;
  try {
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) return false;
  } catch (const std::exception&) {
    return false;
  }
  *out = value;
  return true;
}

}  // namespace VELD
