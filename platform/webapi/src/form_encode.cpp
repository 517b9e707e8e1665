// WebAPIUtil: a JSON object as name=value form text.
#include "internal.h"
#include "veld/webapi.h"

namespace VELD {
namespace {

// Percent-encodes everything but the unreserved characters of RFC 3986.
std::string UrlEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Read as unsigned, or a byte above 0x7f could be negative and index before kHex. The two bytes
  // C3 A9 become %C3%A9, and a space becomes %20, not '+'.
  for (unsigned char c : text) {
    bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

}  // namespace

std::string WebAPIUtil::ValueToText(const Json::Value& value) {
  switch (value.type()) {
    case Json::nullValue:
      return "";
    case Json::stringValue:
      return value.asString();
    case Json::booleanValue:
      return value.asBool() ? "true" : "false";
    case Json::intValue:
      return std::to_string(value.asLargestInt());
    case Json::uintValue:
      return std::to_string(value.asLargestUInt());
    case Json::realValue:
      return veldwebapi::JsonToText(value);
    default:
      return veldwebapi::JsonToText(value);
  }
}

// Joins the members in the order jsoncpp iterates them. With urlEncode, {"a": "x y", "b": null}
// gives a=x%20y&b= and with jsonQuote as well it gives a=%22x%20y%22&b=null.
bool WebAPIUtil::JsonObjTostrPair(const Json::Value& obj, std::string& out, bool urlEncode,
                                  bool jsonQuote) {
  if (!obj.isObject()) return false;
  std::string text;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    std::string name = it.name();
    std::string value = jsonQuote ? veldwebapi::JsonToText(*it) : ValueToText(*it);
    // Even an empty name and value add '=', so text is empty only before the first pair.
    if (!text.empty()) text += '&';
    text += urlEncode ? UrlEncode(name) : name;
    text += '=';
    text += urlEncode ? UrlEncode(value) : value;
  }
  // Replaces what out held: an empty object gives "" and true, while a non-object returned earlier
  // with out untouched.
  out.swap(text);
  return true;
}

}  // namespace VELD
