// Stand-in HTTPS server: cpp-httplib's SSLServer with streaming recording.
#include "standin_server.h"

#include <httplib.h>
#include <json/json.h>
#include <openssl/ssl.h>
#include <stdio.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>

namespace veldtest {

const char kSupportCreatePath[] = "/api/support/txo/create";
const char kAccountAuthPath[] = "/api/account/auth";

namespace {

struct FileCloser {
  void operator()(FILE* fp) const {
    if (fp) fclose(fp);
  }
};
typedef std::unique_ptr<FILE, FileCloser> FileHolder;

double Now() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6;
}

bool IsInternalHeader(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

// Appends to a record's bytes, keeping at most the in-memory limit.
void Keep(std::string& kept, const char* data, size_t size) {
  size_t room = StandinServer::kKeepInMemory - std::min(kept.size(), StandinServer::kKeepInMemory);
  kept.append(data, std::min(room, size));
}

std::vector<std::pair<std::string, std::string>> ParseFormBody(const std::string& body) {
  std::vector<std::pair<std::string, std::string>> fields;
  size_t start = 0;
  while (start <= body.size() && !body.empty()) {
    size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    std::string pair = body.substr(start, end - start);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      std::string name = pair.substr(0, eq);
      std::string value = eq == std::string::npos ? "" : pair.substr(eq + 1);
      fields.emplace_back(httplib::detail::decode_url(name, true),
                          httplib::detail::decode_url(value, true));
    }
    start = end + 1;
  }
  return fields;
}

Json::Value RecordToJson(const RecordedRequest& rec) {
  Json::Value out(Json::objectValue);
  out["method"] = rec.method;
  out["path"] = rec.path;
  out["multipart"] = rec.multipart;
  out["body_size"] = Json::UInt64(rec.bodySize);
  out["received_at"] = rec.receivedAt;
  Json::Value& headers = out["headers"] = Json::Value(Json::arrayValue);
  for (const auto& h : rec.headers) {
    Json::Value pair(Json::arrayValue);
    pair.append(h.first);
    pair.append(h.second);
    headers.append(pair);
  }
  Json::Value& parts = out["parts"] = Json::Value(Json::arrayValue);
  for (const auto& p : rec.parts) {
    Json::Value part(Json::objectValue);
    part["name"] = p.name;
    part["filename"] = p.filename;
    part["content_type"] = p.contentType;
    part["size"] = Json::UInt64(p.size);
    part["file"] = p.file;
    if (p.filename.empty() && p.size <= 4096) part["value"] = p.content;
    parts.append(part);
  }
  Json::Value& fields = out["fields"] = Json::Value(Json::arrayValue);
  for (const auto& f : rec.fields) {
    Json::Value pair(Json::arrayValue);
    pair.append(f.first);
    pair.append(f.second);
    fields.append(pair);
  }
  return out;
}

}  // namespace

// ---- RecordedRequest --------------------------------------------------------

bool RecordedRequest::HasHeader(const std::string& name) const {
  for (const auto& h : headers)
    if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return true;
  return false;
}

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

// ---- StandinServer ----------------------------------------------------------

struct StandinServer::Impl {
  Impl(const CertKey& cert, const std::string& dir)
      : server(cert.cert.get(), cert.key.get()), recordDir(dir) {}

  httplib::SSLServer server;
  std::string recordDir;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<RecordedRequest> requests;
  std::map<std::string, StandinReply> replies;
  bool stopping = false;
  unsigned counter = 0;
  std::thread thread;

  // A fresh directory for the next request's record ("" without a record dir).
  std::string NextRecordDir() {
    if (recordDir.empty()) return "";
    unsigned n;
    {
      std::lock_guard<std::mutex> lock(mu);
      n = ++counter;
    }
    char name[32];
    snprintf(name, sizeof(name), "/%04u", n);
    std::string dir = recordDir + name;
    mkdir(recordDir.c_str(), 0755);
    mkdir(dir.c_str(), 0755);
    return dir;
  }

  StandinReply ReplyFor(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mu);
    auto it = replies.find(path);
    if (it != replies.end()) return it->second;
    if (path == kSupportCreatePath)
      return StandinReply::Text("{\"success\": true, \"message\": \"\"}");
    if (path == kAccountAuthPath) return StandinReply::Text("{\"result\": {\"code\": \"GOOD\"}}");
    return StandinReply::Text("{\"error\": \"no such path\"}", 404);
  }

  void ReadMultipart(const httplib::ContentReader& reader, RecordedRequest& rec,
                     const std::string& dir) {
    FileHolder out;
    reader(
        [&](const httplib::MultipartFormData& header) {
          RecordedPart part;
          part.name = header.name;
          part.filename = header.filename;
          part.contentType = header.content_type;
          if (!dir.empty()) {
            part.file = dir + "/part-" + std::to_string(rec.parts.size() + 1);
            out.reset(fopen(part.file.c_str(), "wb"));
          }
          rec.parts.push_back(part);
          return true;
        },
        [&](const char* data, size_t size) {
          if (rec.parts.empty()) return false;
          RecordedPart& part = rec.parts.back();
          part.size += size;
          rec.bodySize += size;
          Keep(part.content, data, size);
          if (out && fwrite(data, 1, size, out.get()) != size) return false;
          return true;
        });
  }

  void ReadBody(const httplib::ContentReader& reader, const httplib::Request& req,
                RecordedRequest& rec, const std::string& dir) {
    FileHolder out;
    if (!dir.empty()) out.reset(fopen((dir + "/body").c_str(), "wb"));
    reader([&](const char* data, size_t size) {
      rec.bodySize += size;
      Keep(rec.body, data, size);
      if (out && fwrite(data, 1, size, out.get()) != size) return false;
      return true;
    });
    if (req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0)
      rec.fields = ParseFormBody(rec.body);
  }

  void Handle(const httplib::Request& req, httplib::Response& res,
              const httplib::ContentReader* reader) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    for (const auto& h : req.headers)
      if (!IsInternalHeader(h.first)) rec.headers.emplace_back(h.first, h.second);
    std::string dir = NextRecordDir();
    if (reader) {
      rec.multipart = req.is_multipart_form_data();
      if (rec.multipart)
        ReadMultipart(*reader, rec, dir);
      else
        ReadBody(*reader, req, rec, dir);
    }
    rec.receivedAt = Now();
    if (!dir.empty()) {
      FileHolder json(fopen((dir + "/request.json").c_str(), "w"));
      if (json) fputs(RecordToJson(rec).toStyledString().c_str(), json.get());
    }
    StandinReply reply = ReplyFor(req.path);
    {
      std::lock_guard<std::mutex> lock(mu);
      requests.push_back(std::move(rec));
    }
    cv.notify_all();
    Answer(req, res, reply);
  }

  void Answer(const httplib::Request& req, httplib::Response& res, const StandinReply& reply) {
    if (reply.kind == StandinReply::kHang) {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait_for(lock, std::chrono::duration<double>(reply.hangSeconds),
                  [this] { return stopping; });
    }
    if (reply.kind == StandinReply::kClose && req.ssl) {
      // Drop the connection under httplib's feet: the client sees it closed
      // without an answer.
      shutdown(SSL_get_fd(req.ssl), SHUT_RDWR);
      return;
    }
    res.status = reply.status;
    res.set_content(reply.body, reply.contentType.c_str());
  }
};

StandinServer::StandinServer(const CertKey& cert, const std::string& recordDir)
    : impl_(new Impl(cert, recordDir)) {
  Impl* impl = impl_.get();
  impl->server.Post(
      ".*", [impl](const httplib::Request& req, httplib::Response& res,
                   const httplib::ContentReader& reader) { impl->Handle(req, res, &reader); });
  impl->server.Get(".*", [impl](const httplib::Request& req, httplib::Response& res) {
    impl->Handle(req, res, nullptr);
  });
}

StandinServer::~StandinServer() { Stop(); }

bool StandinServer::Start(int port) {
  if (!impl_->server.is_valid()) return false;
  if (port == 0) {
    port_ = impl_->server.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return false;
  } else {
    if (!impl_->server.bind_to_port("127.0.0.1", port)) return false;
    port_ = port;
  }
  Impl* impl = impl_.get();
  impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
  for (int i = 0; i < 500 && !impl->server.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return impl->server.is_running();
}

void StandinServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string StandinServer::BaseUrl() const { return "https://127.0.0.1:" + std::to_string(port_); }

void StandinServer::SetReply(const std::string& path, const StandinReply& reply) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->replies[path] = reply;
}

void StandinServer::ClearReplies() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->replies.clear();
}

std::vector<RecordedRequest> StandinServer::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests;
}

bool StandinServer::WaitRequests(size_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                            [this, count] { return impl_->requests.size() >= count; });
}

void StandinServer::ClearRequests() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->requests.clear();
}

}  // namespace veldtest
