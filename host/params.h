// A request's fields as the client sent them, and the handler's parameters
// made from them: each field's JSON value, and beside it the client's exact
// text wherever that value is not a JSON string ("1.50" stays "1.50" for
// whoever reads the field as text).
#ifndef VELD_HOST_PARAMS_H_
#define VELD_HOST_PARAMS_H_

#include <json/json.h>
#include <stddef.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace veldhost {

constexpr size_t kMaxFormBytes = 8 << 20;  // all text fields / a form-encoded body
constexpr size_t kMaxFields = 1000;
constexpr char kTmpSuffix[] = "_tmp";

// Names the host keeps for itself (routing, login, stored-upload paths):
// never taken from a client for a handler.
bool IsHostOwnName(const std::string& name);

struct RawRequest {
  std::vector<std::pair<std::string, std::string>> fields;  // in arrival order
  std::map<std::string, std::string> fileNames;             // part name -> client file name
  std::map<std::string, std::string> storedPaths;           // part name -> stored path
  size_t fieldBytes = 0;

  // The first field `name`, nullptr when absent.
  const std::string* First(const std::string& name) const;
  // False once the request has too many fields or bytes of them.
  bool Add(const std::string& name, const std::string& value);
};

// A field's value: the JSON value its text spells, else the text itself.
Json::Value ParamValue(const std::string& text);
// The first field `name` when it spells a string (JSON-quoted or plain):
// routing names and access keys are never numbers or lists.
bool TextField(const RawRequest& raw, const char* name, std::string* out);

// The handler's parameters: every field but the host's own names (first
// value of a name wins), then each stored file as X_tmp and its client file
// name as X unless the client sent X. *texts gets the exact text of every
// parameter whose value is not a JSON string.
void HandlerParams(const RawRequest& raw, Json::Value* params, Json::Value* texts);

}  // namespace veldhost

#endif  // VELD_HOST_PARAMS_H_
