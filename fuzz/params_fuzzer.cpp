// A request's fields as the host turns them into a handler's parameters,
// read through the framework's parameter readers, and forwarded on as form
// text: no name of the host's own reaches the handler but a stored file's
// path, every field keeps the exact text the client wrote, each reader
// gives a value only when it is present and of its type, the UI language is
// always a plain code, and the forwarded form text reads back to every
// parameter's text, by the encoding's own rules and by the host's form
// reader.
#include <fuzzer/FuzzedDataProvider.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <utility>

#include "form_text.h"
#include "fuzz_check.h"
#include "params.h"
#include "veld/webapi.h"

namespace {

bool Refuse(const Json::Value&) { return false; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes the form encoding's percent escapes; false on anything the
// encoder never writes (a raw reserved byte, a bad or lowercase escape).
bool PercentDecode(const std::string& text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return false;
      int hi = HexDigit(text[i + 1]), lo = HexDigit(text[i + 2]);
      if (hi < 0 || lo < 0) return false;
      *out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '.' || c == '_' || c == '~') {
      *out += c;
    } else {
      return false;
    }
  }
  return true;
}

std::vector<std::pair<std::string, std::string>> DecodeForm(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (text.empty()) return pairs;
  size_t start = 0;
  for (;;) {
    size_t end = text.find('&', start);
    std::string pair =
        text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t eq = pair.find('=');
    FUZZ_CHECK(eq != std::string::npos);
    std::string name, value;
    FUZZ_CHECK(PercentDecode(pair.substr(0, eq), &name));
    FUZZ_CHECK(PercentDecode(pair.substr(eq + 1), &value));
    pairs.emplace_back(name, value);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return pairs;
}

bool IsPlainLanguage(const std::string& code) {
  if (code.size() < 2 || code.size() > 8) return false;
  for (char c : code)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  veldhost::RawRequest raw;
  const size_t fields = in.ConsumeIntegralInRange<size_t>(0, 12);
  for (size_t i = 0; i < fields; ++i) {
    std::string name = in.ConsumeRandomLengthString(24);
    std::string text = in.ConsumeRandomLengthString(256);
    if (!raw.Add(name, text)) break;
  }
  const size_t files = in.ConsumeIntegralInRange<size_t>(0, 2);
  for (size_t i = 0; i < files; ++i) {
    std::string part = in.ConsumeRandomLengthString(24);
    // The host's multipart reading refuses such part names.
    if (part.empty() || veldhost::IsHostOwnName(part) || raw.storedPaths.count(part) != 0) continue;
    raw.storedPaths[part] = "/run/veld-webapid/uploads/1/" + std::to_string(i);
    raw.fileNames[part] = in.ConsumeRandomLengthString(24);
  }
  const std::string absent = in.ConsumeRandomLengthString(24);
  VELD::RequestContext context;
  context.language = in.ConsumeRandomLengthString(16);

  Json::Value params, texts;
  veldhost::HandlerParams(raw, &params, &texts);
  VELD::APIRequest request(params, context, texts);
  FUZZ_CHECK(request.GetParam("", Json::Value()) == params);
  const std::string language = request.GetUILanguage();
  FUZZ_CHECK(language == "enu" || (IsPlainLanguage(language) && language == context.language));

  // What a handler sees: no name of the host's own but the stored files'
  // paths, and each field's first value with the exact text the client
  // wrote (a JSON string's own text for a string, "" for a null).
  for (const std::string& name : params.getMemberNames()) {
    if (!veldhost::IsHostOwnName(name)) continue;
    const std::string part = name.substr(0, name.size() - strlen(veldhost::kTmpSuffix));
    FUZZ_CHECK(raw.storedPaths.count(part) != 0 && params[name] == raw.storedPaths.at(part));
  }
  std::vector<std::string> names;
  for (const auto& field : raw.fields) {
    names.push_back(field.first);
    if (field.first.empty() || veldhost::IsHostOwnName(field.first)) continue;
    if (raw.First(field.first) != &field.second) continue;  // the first one counts
    const Json::Value value = veldhost::ParamValue(field.second);
    FUZZ_CHECK(params[field.first] == value);
    FUZZ_CHECK(request.GetParamText(field.first) == (value.isString() ? value.asString()
                                                     : value.isNull() ? ""
                                                                      : field.second));
  }
  names.push_back(absent);

  const Json::Value dflt("default");
  for (const std::string& name : names) {
    if (name.empty()) continue;  // "" names every parameter at once
    const bool present = params.isMember(name);
    FUZZ_CHECK(request.HasParam(name) == present);
    if (!present) FUZZ_CHECK(request.GetParamText(name).empty());
    const Json::Value value = present ? params[name] : Json::Value();
    FUZZ_CHECK(request.GetParam(name, dflt) == (present ? value : dflt));
    for (VELD::ParamValidator validator : {static_cast<VELD::ParamValidator>(nullptr), Refuse}) {
      const bool accept = present && validator == nullptr;
      auto b = request.GetAndCheckBool(name, 1, validator);
      FUZZ_CHECK(b.IsValid() == (accept && value.isBool()));
      if (b.IsValid()) FUZZ_CHECK(b.Get(false) == value.asBool());
      auto n = request.GetAndCheckInt(name, 0, validator);
      const bool integer = value.type() == Json::intValue || value.type() == Json::uintValue;
      FUZZ_CHECK(n.IsValid() == (accept && integer && value.isInt()));
      if (n.IsValid()) FUZZ_CHECK(n.Get(0) == value.asInt());
      auto a = request.GetAndCheckArray(name, 0, validator);
      FUZZ_CHECK(a.IsValid() == (accept && value.isArray()));
      if (a.IsValid()) FUZZ_CHECK(a.Get(Json::Value()) == value);
    }
  }

  // Forwarding: the parameters' texts as form text read back, by the
  // encoding's own rules and by the host's form reader, to every text.
  const Json::Value forwarded = request.GetParamTexts();
  std::string form;
  FUZZ_CHECK(VELD::WebAPIUtil::JsonObjTostrPair(forwarded, form, true, false));
  std::vector<std::pair<std::string, std::string>> expected;
  for (auto it = forwarded.begin(); it != forwarded.end(); ++it) {
    FUZZ_CHECK(it->asString() == request.GetParamText(it.name()));
    expected.emplace_back(it.name(), it->asString());
  }
  FUZZ_CHECK(DecodeForm(form) == expected);
  std::vector<std::pair<std::string, std::string>> named;
  for (const auto& field : expected)
    if (!field.first.empty()) named.push_back(field);
  FUZZ_CHECK(veldhost::DecodeFormText(form) == named);
  std::string quoted;
  FUZZ_CHECK(VELD::WebAPIUtil::JsonObjTostrPair(params, quoted, false, true));
  FUZZ_CHECK(
      !VELD::WebAPIUtil::JsonObjTostrPair(Json::Value(Json::arrayValue), quoted, true, true));
  return 0;
}
