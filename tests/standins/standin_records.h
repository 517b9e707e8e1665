// The files a stand-in server process and the test-side StandinServer share.
//
// Record directory: DIR/NNNN/request.json (one request, written whole with a
// rename once its body is complete; "order" counts completed requests from
// 1) and DIR/NNNN/part-K / DIR/NNNN/body with the bytes. Control directory:
// CONTROL/replies.json, the configured answers per path, replaced with a
// rename by the test and read by the server on every request.
//
// Strings are written as raw bytes (only control characters escaped), so
// names and bodies come back byte for byte.
#ifndef VELDTEST_STANDIN_RECORDS_H_
#define VELDTEST_STANDIN_RECORDS_H_

#include <json/json.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "standin_server.h"

namespace veldtest {

extern const char kRequestJson[];  // "request.json"
extern const char kRepliesJson[];  // "replies.json"

// Decoded name=value pairs of a form-encoded body, in body order.
std::vector<std::pair<std::string, std::string>> ParseFormBody(const std::string& body);

// The record without its bytes; part files and "body_file" name where they are.
Json::Value RecordToJson(const RecordedRequest& rec, unsigned order, const std::string& bodyFile);
// Reads back what RecordToJson wrote; contents are left empty. False when
// `value` is not such a record.
bool RecordFromJson(const Json::Value& value, RecordedRequest* rec, unsigned* order,
                    std::string* bodyFile);

Json::Value RepliesToJson(const std::map<std::string, StandinReply>& replies);
std::map<std::string, StandinReply> RepliesFromJson(const Json::Value& value);

// The default answer for `path` when none is configured.
StandinReply DefaultReply(const std::string& path);

// Byte-exact JSON text (see above).
std::string JsonToText(const Json::Value& value);
// Parses `path`; false when unreadable or not JSON.
bool ReadJsonFile(const std::string& path, Json::Value* value);
// Writes `text` to `path` through a temporary file and a rename, so that a
// reader sees the old or the new file whole.
bool WriteFileAtomically(const std::string& path, const std::string& text);
// At most `limit` first bytes of `path` ("" when unreadable).
std::string ReadPrefix(const std::string& path, size_t limit);

}  // namespace veldtest

#endif  // VELDTEST_STANDIN_RECORDS_H_
