/*
 * Holds a request's fields and turns them into a handler's parameters. Add fills the RawRequest
 * within its limits, TextField and First read single fields from it, and HandlerParams converts
 * the whole of it once the body has been read. Field values go through ParamValue, so routing and
 * handlers see the same reading of a text.
 */
#include "params.h"

#include "internal.h"

namespace veldhost {
namespace {

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

bool IsHostOwnName(const std::string& name) {
  // The suffix test keeps a client's "photo_tmp" from posing as the stored path that HandlerParams
  // sets under that name.
  return name == "api" || name == "version" || name == "method" || name == "token" ||
         name == "_sid" || EndsWith(name, kTmpSuffix);
}

const std::string* RawRequest::First(const std::string& name) const {
  for (const auto& field : fields) {
    if (field.first == name) return &field.second;
  }
  return nullptr;
}

bool RawRequest::Add(const std::string& name, const std::string& value) {
  fieldBytes += name.size() + value.size();
  // The 1000th field is accepted and the 1001st refused. A refused field's bytes stay counted.
  if (fields.size() >= kMaxFields || fieldBytes > kMaxFormBytes) return false;
  fields.emplace_back(name, value);
  return true;
}

Json::Value ParamValue(const std::string& text) {
  Json::Value value;
  if (VELD::WebAPIUtil::ParseStrictJson(text, &value)) return value;
  return Json::Value(text);
}

bool TextField(const RawRequest& raw, const char* name, std::string* out) {
  const std::string* text = raw.First(name);
  if (text == nullptr) return false;
  Json::Value value = ParamValue(*text);
  if (!value.isString()) return false;
  *out = value.asString();
  return true;
}

void HandlerParams(const RawRequest& raw, Json::Value* params, Json::Value* texts) {
  *params = Json::Value(Json::objectValue);
  *texts = Json::Value(Json::objectValue);
  for (const auto& field : raw.fields) {
    // Skipping names already present keeps the first value, in line with First.
    if (IsHostOwnName(field.first) || params->isMember(field.first)) continue;
    Json::Value value = ParamValue(field.second);
    if (!value.isString()) (*texts)[field.first] = field.second;
    (*params)[field.first] = value;
  }
  for (const auto& stored : raw.storedPaths) {
    (*params)[stored.first + kTmpSuffix] = stored.second;
    // at() throws for an unknown name, so whoever adds to storedPaths must add to fileNames too,
    // as ReadMultipart does.
    if (!params->isMember(stored.first)) (*params)[stored.first] = raw.fileNames.at(stored.first);
  }
}

}  // namespace veldhost
