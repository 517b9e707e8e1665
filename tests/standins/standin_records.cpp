// Record and reply files shared by the stand-in server process and the test
// side, and the record types' accessors.
#include "standin_records.h"

#include <httplib.h>
#include <stdio.h>
#include <strings.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "file_holder.h"

namespace veldtest {

// Converts recorded requests and configured replies to JSON files and back, so that separate
// processes can exchange them. Each writer has a reader that relies on the same key names:
// RecordToJson with RecordFromJson, and RepliesToJson with RepliesFromJson. Files are put in place
// by a rename, so a reader finds either the old or the new content. The accessors search a record
// in the order received, and the first match wins.
const char kSupportCreatePath[] = "/api/support/txo/create";
const char kAccountAuthPath[] = "/api/account/auth";
const char kRequestJson[] = "request.json";
const char kRepliesJson[] = "replies.json";

namespace {

// An array of pairs rather than an object, because headers and form fields may repeat a name and
// their order matters; an object would merge them.
Json::Value PairsToJson(const std::vector<std::pair<std::string, std::string>>& pairs) {
  Json::Value out(Json::arrayValue);
  for (const auto& p : pairs) {
    Json::Value pair(Json::arrayValue);
    pair.append(p.first);
    pair.append(p.second);
    out.append(pair);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> PairsFromJson(const Json::Value& value) {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (!value.isArray()) return pairs;
  // Entries that aren't a pair of two strings are skipped, and the rest are still taken.
  for (const Json::Value& pair : value)
    if (pair.isArray() && pair.size() == 2 && pair[0].isString() && pair[1].isString())
      pairs.emplace_back(pair[0].asString(), pair[1].asString());
  return pairs;
}

// A missing key and a value of another type both give "". The value itself must be an object or
// null, as jsoncpp rejects a key lookup on anything else.
std::string Text(const Json::Value& value, const char* key) {
  const Json::Value& v = value[key];
  return v.isString() ? v.asString() : "";
}

}  // namespace

// ---- RecordedRequest --------------------------------------------------------

bool RecordedRequest::HasHeader(const std::string& name) const {
  for (const auto& h : headers)
    if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return true;
  return false;
}

// Returns "" both for a missing header and for an empty one; HasHeader tells them apart.
std::string RecordedRequest::Header(const std::string& name) const {
  for (const auto& h : headers)
    if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
  return "";
}

std::vector<std::string> RecordedRequest::PartNames() const {
  std::vector<std::string> names;
  for (const auto& p : parts) names.push_back(p.name);
  return names;
}

// The pointer leads into the parts vector, so it is valid only until that vector changes or the
// record goes away.
const RecordedPart* RecordedRequest::Part(const std::string& name) const {
  for (const auto& p : parts)
    if (p.name == name) return &p;
  return nullptr;
}

bool RecordedRequest::HasField(const std::string& name) const {
  if (Part(name)) return true;
  for (const auto& f : fields)
    if (f.first == name) return true;
  return false;
}

// Looks at multipart parts first and then at form fields, so callers needn't know how the request
// was encoded. The answer for a part is its content in memory, which RecordFromJson doesn't fill
// in.
std::string RecordedRequest::Field(const std::string& name) const {
  if (const RecordedPart* p = Part(name)) return p->content;
  for (const auto& f : fields)
    if (f.first == name) return f.second;
  return "";
}

std::vector<std::string> RecordedRequest::FieldNames() const {
  if (multipart) return PartNames();
  std::vector<std::string> names;
  for (const auto& f : fields) names.push_back(f.first);
  return names;
}

// ---- StandinReply -----------------------------------------------------------

StandinReply StandinReply::Text(const std::string& body, int status) {
  StandinReply reply;
  reply.body = body;
  reply.status = status;
  return reply;
}

// Delays the answer rather than withholding it: after the wait the server sends the status and
// body this reply holds, here the defaults.
StandinReply StandinReply::Hang(double seconds) {
  StandinReply reply;
  reply.kind = kHang;
  reply.hangSeconds = seconds;
  return reply;
}

StandinReply StandinReply::Close() {
  StandinReply reply;
  reply.kind = kClose;
  return reply;
}

// The last resort when neither the control file nor SetReply has the path. Unknown paths get a
// 404, so a request to a wrong address shows up as a failure.
StandinReply DefaultReply(const std::string& path) {
  if (path == kSupportCreatePath)
    return StandinReply::Text("{\"success\": true, \"message\": \"\"}");
  if (path == kAccountAuthPath) return StandinReply::Text("{\"result\": {\"code\": \"GOOD\"}}");
  return StandinReply::Text("{\"error\": \"no such path\"}", 404);
}

// ---- files ------------------------------------------------------------------

std::vector<std::pair<std::string, std::string>> ParseFormBody(const std::string& body) {
  std::vector<std::pair<std::string, std::string>> fields;
  size_t start = 0;
  // For "a=1&&b" the pieces are "a=1", an empty one that is skipped, and "b", giving a with 1 and
  // b with an empty value. The last piece sets start beyond the size, which ends the loop.
  while (start <= body.size() && !body.empty()) {
    size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    std::string pair = body.substr(start, end - start);
    if (!pair.empty()) {
      // Only the first equals sign separates, so "k=a=b" gives k the value "a=b".
      size_t eq = pair.find('=');
      std::string name = pair.substr(0, eq);
      std::string value = eq == std::string::npos ? "" : pair.substr(eq + 1);
      // Decoding comes after splitting, so an encoded & or = stays part of its value. The true
      // argument turns + into a space.
      fields.emplace_back(httplib::detail::decode_url(name, true),
                          httplib::detail::decode_url(value, true));
    }
    start = end + 1;
  }
  return fields;
}

Json::Value RecordToJson(const RecordedRequest& rec, unsigned order, const std::string& bodyFile) {
  Json::Value out(Json::objectValue);
  out["order"] = order;
  out["method"] = rec.method;
  out["path"] = rec.path;
  out["multipart"] = rec.multipart;
  out["body_size"] = Json::UInt64(rec.bodySize);
  out["body_file"] = bodyFile;
  out["received_at"] = rec.receivedAt;
  out["headers"] = PairsToJson(rec.headers);
  Json::Value& parts = out["parts"] = Json::Value(Json::arrayValue);
  for (const auto& p : rec.parts) {
    Json::Value part(Json::objectValue);
    part["name"] = p.name;
    part["filename"] = p.filename;
    part["content_type"] = p.contentType;
    part["size"] = Json::UInt64(p.size);
    part["file"] = p.file;
    // Only short values that came without a file name are repeated here: 4096 bytes still are,
    // 4097 are not. RecordFromJson doesn't read this key.
    if (p.filename.empty() && p.size <= 4096) part["value"] = p.content;
    parts.append(part);
  }
  out["fields"] = PairsToJson(rec.fields);
  return out;
}

// Checks the shape before it touches any output, so a false return leaves all three as they were.
// The body and the part contents are not restored; bodyFile and each part's file say where the
// bytes were written.
bool RecordFromJson(const Json::Value& value, RecordedRequest* rec, unsigned* order,
                    std::string* bodyFile) {
  if (!value.isObject() || !value["order"].isUInt() || !value["parts"].isArray()) return false;
  *order = value["order"].asUInt();
  *bodyFile = Text(value, "body_file");
  rec->method = Text(value, "method");
  rec->path = Text(value, "path");
  rec->multipart = value["multipart"].asBool();
  rec->bodySize = value["body_size"].asUInt64();
  rec->receivedAt = value["received_at"].asDouble();
  rec->headers = PairsFromJson(value["headers"]);
  rec->fields = PairsFromJson(value["fields"]);
  // Lets a caller reuse a record without the parts of the earlier one staying in it.
  rec->parts.clear();
  for (const Json::Value& p : value["parts"]) {
    RecordedPart part;
    part.name = Text(p, "name");
    part.filename = Text(p, "filename");
    part.contentType = Text(p, "content_type");
    part.size = p["size"].asUInt64();
    part.file = Text(p, "file");
    rec->parts.push_back(part);
  }
  return true;
}

Json::Value RepliesToJson(const std::map<std::string, StandinReply>& replies) {
  Json::Value out(Json::objectValue);
  for (const auto& r : replies) {
    Json::Value reply(Json::objectValue);
    // The kind travels as its enum number, so writer and reader must agree on the values of the
    // enum.
    reply["kind"] = static_cast<int>(r.second.kind);
    reply["status"] = r.second.status;
    reply["body"] = r.second.body;
    reply["content_type"] = r.second.contentType;
    reply["hang_seconds"] = r.second.hangSeconds;
    out[r.first] = reply;
  }
  return out;
}

std::map<std::string, StandinReply> RepliesFromJson(const Json::Value& value) {
  std::map<std::string, StandinReply> replies;
  if (!value.isObject()) return replies;
  for (const std::string& path : value.getMemberNames()) {
    const Json::Value& r = value[path];
    if (!r.isObject()) continue;
    StandinReply reply;
    // A missing number reads as 0, not as the default of StandinReply, so an entry should carry
    // every key RepliesToJson writes.
    int kind = r["kind"].asInt();
    // An unknown kind is treated as a plain answer instead of being cast to an enum value that
    // doesn't exist.
    reply.kind = kind == StandinReply::kHang    ? StandinReply::kHang
                 : kind == StandinReply::kClose ? StandinReply::kClose
                                                : StandinReply::kAnswer;
    reply.status = r["status"].asInt();
    reply.body = Text(r, "body");
    reply.contentType = Text(r, "content_type");
    reply.hangSeconds = r["hang_seconds"].asDouble();
    replies[path] = reply;
  }
  return replies;
}

std::string JsonToText(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["emitUTF8"] = true;
  builder["indentation"] = "  ";
  return Json::writeString(builder, value) + "\n";
}

bool ReadJsonFile(const std::string& path, Json::Value* value) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  Json::CharReaderBuilder builder;
  std::string errors;
  // jsoncpp reports a syntax error by returning false but throws on some input, such as nesting
  // that is too deep. Both become false here.
  try {
    return Json::parseFromStream(builder, in, value, &errors);
  } catch (const std::exception&) {
    return false;
  }
}

bool WriteFileAtomically(const std::string& path, const std::string& text) {
  // The temporary file sits next to its target, because rename is atomic only within one file
  // system. The process id keeps two processes apart, but threads writing the same path must take
  // turns.
  std::string temp = path + ".tmp" + std::to_string(getpid());
  bool ok;
  {
    FileHolder fp(fopen(temp.c_str(), "w"));
    if (!fp) return false;
    ok = fwrite(text.data(), 1, text.size(), fp.get()) == text.size();
    // Buffered data may first fail to reach the disk on closing, so the result counts. fclose
    // stands on the left so that it runs even after a short write, and release keeps the holder
    // from closing the file again.
    ok = (fclose(fp.release()) == 0) && ok;
  }
  if (ok && rename(temp.c_str(), path.c_str()) == 0) return true;
  // Reached when writing or renaming failed; the target keeps its former content.
  unlink(temp.c_str());
  return false;
}

// Returns "" for a file that can't be opened, just as for an empty one.
std::string ReadPrefix(const std::string& path, size_t limit) {
  std::string out;
  FileHolder fp(fopen(path.c_str(), "rb"));
  if (!fp) return out;
  char buf[65536];
  while (out.size() < limit) {
    // The min keeps the last read within the limit: for 100000 bytes it asks for 65536 and then
    // 34464.
    size_t n = fread(buf, 1, std::min(sizeof(buf), limit - out.size()), fp.get());
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

}  // namespace veldtest
