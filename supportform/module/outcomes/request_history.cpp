/*
 * Keeps one JSON file per support request, written when the send starts and rewritten when it
 * ends. OpenRequestRecord makes room, picks an id and stores the record as "sending"; the id it
 * returns is what CloseRequestRecord needs to find the file again and set the outcome. A record
 * that is never closed stays "sending". RequestRecordsOf rereads the directory on each call, so
 * the files are the only state kept between calls.
 */
#include "module/outcomes/request_history.h"

#include <sys/random.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>
#include <veld/os/fd.h>
#include <veld/os/file_io.h>
#include <veld/webapi.h>

#include <algorithm>
#include <vector>

#include "module/outcomes/outcome_names.h"

namespace supportform::outcomes {
namespace {

const char kRecordSuffix[] = ".json";

// The fields that fill the form again; the account user name, its password
// and every key stay out.
const char* const kFormFields[] = {"name", "email",  "subject",    "category", "description",
                                   "lang", "pkg_id", "attach_log", "mask"};

std::string Text(const Json::Value& params, const char* key) {
  if (!params.isObject() || !params.isMember(key) || !params[key].isString()) return "";
  return params[key].asString();
}

// A 16-digit time, a dash and 12 random hex digits, 29 characters in all: 1700000000 s and
// 123456789 ns give "1700000000123456-" and then the hex. The fixed width makes text order equal
// time order, which RecordIds relies on. Returns "" when getrandom gives no bytes.
std::string NewId() {
  unsigned char bytes[6] = {0};
  size_t got = 0;
  while (got < sizeof(bytes)) {
    ssize_t n = getrandom(bytes + got, sizeof(bytes) - got, 0);
    if (n <= 0) return "";
    got += static_cast<size_t>(n);
  }
  // Microseconds first: ids sort as the requests were made, also within
  // one second.
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  long long micros = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
  char id[64];
  int used = snprintf(id, sizeof(id), "%016lld-", micros);
  for (unsigned char b : bytes) used += snprintf(id + used, sizeof(id) - used, "%02x", b);
  return id;
}

// Ids are ours: digits, '-' and hex digits only, so an id never names a
// path outside the history.
bool IsRecordId(const std::string& id) {
  if (id.empty() || id.size() > 40) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-';
  });
}

std::string PathOf(const std::string& id) {
  return std::string(kRequestHistoryDir) + "/" + id + kRecordSuffix;
}

std::string JsonText(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

bool ReadRecord(const std::string& path, Json::Value* record) {
  std::string text;
  if (!veldos::ReadFile(path.c_str(), &text, 1u << 20, true).Ok()) return false;
  return VELD::WebAPIUtil::ParseStrictJson(text, record) && record->isObject();
}

veldos::Status WriteRecord(const Json::Value& record) {
  veldos::AtomicWrite how;
  how.mode = 0600;
  how.flags = veldos::kSyncFile;
  return veldos::WriteFileAtomic(PathOf(record["id"].asString()), JsonText(record), how);
}

// Record ids, oldest first (an id begins with its time in microseconds).
std::vector<std::string> RecordIds() {
  std::vector<std::string> ids;
  const size_t suffix = sizeof(kRecordSuffix) - 1;
  for (const std::string& name : veldos::EntryNames(kRequestHistoryDir)) {
    // The length test comes first: it keeps the subtraction from wrapping below zero and turns
    // away a bare ".json", whose id would be empty.
    if (name.size() <= suffix || name.compare(name.size() - suffix, suffix, kRecordSuffix) != 0)
      continue;
    std::string id = name.substr(0, name.size() - suffix);
    // Files with other names are passed over, so they neither count towards the limit nor get
    // deleted.
    if (IsRecordId(id)) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Makes room for the one record about to be written. With 200 ids, 0 + 200 < 201 holds and one
// file goes, leaving 199; with 199 ids, 200 < 200 fails and nothing goes. Adding on both sides
// avoids size() - limit, which would wrap on a short history.
void DropOldest() {
  std::vector<std::string> ids = RecordIds();
  for (size_t i = 0; i + kRequestHistoryLimit < ids.size() + 1; ++i) unlink(PathOf(ids[i]).c_str());
}

}  // namespace

std::string OpenRequestRecord(const std::string& user, const Json::Value& params, bool logs,
                              const std::string& fileName) {
  if (!veldos::MakeDirs(kRequestHistoryDir, 0700).Ok()) {
    syslog(LOG_ERR, "request history: cannot make %s: %m", kRequestHistoryDir);
    return "";
  }
  DropOldest();
  Json::Value record(Json::objectValue);
  std::string id = NewId();
  if (id.empty()) return "";
  record["id"] = id;
  record["user"] = user;
  record["time"] = static_cast<Json::Int64>(time(nullptr));
  record["subject"] = Text(params, "subject");
  record["logs"] = logs;
  record["file"] = fileName;
  Json::Value form(Json::objectValue);
  // isMember needs an object, so the type is tested first. A field that is absent or null is left
  // out of the form.
  for (const char* field : kFormFields)
    if (params.isObject() && params.isMember(field) && !params[field].isNull())
      form[field] = params[field];
  record["form"] = form;
  record["outcome"] = "sending";
  record["reference"] = "";
  record["cause"] = Json::Value();
  record["finished"] = Json::Value();
  if (!WriteRecord(record).Ok()) {
    syslog(LOG_ERR, "request history: cannot write %s: %m", PathOf(id).c_str());
    return "";
  }
  return id;
}

void CloseRequestRecord(const std::string& id, bool sent, const std::string& reference,
                        const Json::Value& cause) {
  Json::Value record;
  // The id is checked before a path is built from it. A record already dropped by the limit cannot
  // be read, so the call ends here and does not create it anew.
  if (!IsRecordId(id) || !ReadRecord(PathOf(id), &record)) return;
  record["outcome"] = sent ? "sent" : "failed";
  record["reference"] = reference;
  record["cause"] = sent ? Json::Value() : cause;
  record["finished"] = static_cast<Json::Int64>(time(nullptr));
  if (!WriteRecord(record).Ok())
    syslog(LOG_ERR, "request history: cannot write %s: %m", PathOf(id).c_str());
}

Json::Value RequestRecordsOf(const std::string& user) {
  Json::Value records(Json::arrayValue);
  std::vector<std::string> ids = RecordIds();
  // The ids ascend by time, so walking them backwards gives the newest first. The user stands only
  // inside the file, so every record has to be read to filter.
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
    Json::Value record;
    if (ReadRecord(PathOf(*it), &record) && record["user"].asString() == user)
      records.append(record);
  }
  return records;
}

}  // namespace supportform::outcomes
