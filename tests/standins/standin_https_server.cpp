// Stand-in HTTPS server: cpp-httplib's SSLServer with streaming recording.
#include "standin_https_server.h"

#include <httplib.h>
#include <openssl/ssl.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "file_holder.h"
#include "standin_records.h"

namespace veldtest {

namespace {

// Serves canned HTTPS answers and, when given a record directory, writes down each request it
// receives. A request passes through Impl::Handle on one of httplib's threads: it takes a numbered
// directory, reads the body or its parts, picks the reply, writes request.json and then answers.
// Those threads share the counters, the reply table and the stop flag under one mutex. Start binds
// the port before its listening thread runs; Stop wakes hanging replies before it shuts the server
// down and joins that thread.
double Now() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6;
}

// httplib adds these entries to the request's headers itself; the client didn't send them, so they
// stay out of the record.
bool IsInternalHeader(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

// Appends to a record's bytes, keeping at most the in-memory limit.
void Keep(std::string& kept, const char* data, size_t size) {
  // The inner min keeps the unsigned subtraction from wrapping. With 10 bytes of room and 25
  // arriving, 10 are kept and the rest is dropped.
  size_t room = StandinServer::kKeepInMemory - std::min(kept.size(), StandinServer::kKeepInMemory);
  kept.append(data, std::min(room, size));
}

// Writes the bytes of one part or body to its file, whole or cut at the
// in-memory limit.
class BytesFile {
 public:
  // An empty path opens no file and turns Write into a successful no-op, so uploads are still read
  // and counted without a record directory.
  BytesFile(const std::string& path, bool whole)
      : fp_(path.empty() ? nullptr : fopen(path.c_str(), "wb")), whole_(whole) {}
  bool Write(const char* data, size_t size) {
    if (!fp_) return true;
    if (!whole_) {
      unsigned long long room =
          StandinServer::kKeepInMemory -
          std::min<unsigned long long>(written_, StandinServer::kKeepInMemory);
      size = static_cast<size_t>(std::min<unsigned long long>(size, room));
    }
    written_ += size;
    // Once the limit is reached size is 0 and this still reports success. Returning false would
    // make httplib stop reading the upload.
    return size == 0 || fwrite(data, 1, size, fp_.get()) == size;
  }

 private:
  FileHolder fp_;
  bool whole_;
  unsigned long long written_ = 0;
};

}  // namespace

struct StandinHttpsServer::Impl {
  Impl(const CertKey& cert, const std::string& dir, const std::string& control, bool whole)
      : server(cert.cert.get(), cert.key.get()),
        recordDir(dir),
        controlDir(control),
        wholeParts(whole) {}

  httplib::SSLServer server;
  std::string recordDir, controlDir;
  bool wholeParts;
  // Guards replies, stopping, counter and completed. The directories and wholeParts are set on
  // construction and read without it.
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, StandinReply> replies;
  bool stopping = false;
  // Two counts, because requests overlap: counter numbers directories as requests come in,
  // completed numbers records as they finish. A slow upload in 0001 can end up with order 2.
  unsigned counter = 0, completed = 0;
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
    // Pads to four digits, so 7 gives /0007; from 10000 on the name simply grows longer.
    snprintf(name, sizeof(name), "/%04u", n);
    std::string dir = recordDir + name;
    mkdir(recordDir.c_str(), 0755);
    mkdir(dir.c_str(), 0755);
    return dir;
  }

  // The control file is read anew for each request, so a change applies without a restart. If it
  // is missing, unreadable or silent about the path, the lookup moves on.
  StandinReply ReplyFor(const std::string& path) {
    if (!controlDir.empty()) {
      Json::Value value;
      if (ReadJsonFile(controlDir + "/" + kRepliesJson, &value)) {
        std::map<std::string, StandinReply> configured = RepliesFromJson(value);
        auto it = configured.find(path);
        if (it != configured.end()) return it->second;
      }
    }
    std::lock_guard<std::mutex> lock(mu);
    auto it = replies.find(path);
    if (it != replies.end()) return it->second;
    return DefaultReply(path);
  }

  void ReadMultipart(const httplib::ContentReader& reader, RecordedRequest& rec,
                     const std::string& dir) {
    // Holds the file of the current part. Each new part header replaces it, which closes the
    // previous file.
    std::unique_ptr<BytesFile> out;
    reader(
        [&](const httplib::MultipartFormData& header) {
          RecordedPart part;
          part.name = header.name;
          part.filename = header.filename;
          part.contentType = header.content_type;
          // The part isn't in the list yet, so the first one becomes part-1.
          if (!dir.empty()) part.file = dir + "/part-" + std::to_string(rec.parts.size() + 1);
          out.reset(new BytesFile(part.file, wholeParts));
          rec.parts.push_back(part);
          return true;
        },
        [&](const char* data, size_t size) {
          if (rec.parts.empty()) return false;
          RecordedPart& part = rec.parts.back();
          // Sizes count what arrived, even where the content and the file are cut. For multipart
          // requests bodySize is the sum of the part contents, without boundaries and part
          // headers.
          part.size += size;
          rec.bodySize += size;
          Keep(part.content, data, size);
          return out->Write(data, size);
        });
  }

  void ReadBody(const httplib::ContentReader& reader, const httplib::Request& req,
                RecordedRequest& rec, const std::string& bodyFile) {
    BytesFile out(bodyFile, wholeParts);
    reader([&](const char* data, size_t size) {
      rec.bodySize += size;
      Keep(rec.body, data, size);
      return out.Write(data, size);
    });
    // A prefix test, so a charset after the type still matches. The fields come from the kept
    // body, which ends at the in-memory limit.
    if (req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0)
      rec.fields = ParseFormBody(rec.body);
  }

  // request.json appears whole, numbered in completion order.
  void WriteRecord(const std::string& dir, const RecordedRequest& rec,
                   const std::string& bodyFile) {
    // Held across both the count and the rename, so a record with a higher order never shows
    // before a lower one.
    std::lock_guard<std::mutex> lock(mu);
    WriteFileAtomically(dir + "/" + kRequestJson,
                        JsonToText(RecordToJson(rec, ++completed, bodyFile)));
  }

  void Handle(const httplib::Request& req, httplib::Response& res,
              const httplib::ContentReader* reader) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    for (const auto& h : req.headers)
      if (!IsInternalHeader(h.first)) rec.headers.emplace_back(h.first, h.second);
    std::string dir = NextRecordDir();
    std::string bodyFile;
    if (reader) {
      rec.multipart = req.is_multipart_form_data();
      if (rec.multipart) {
        ReadMultipart(*reader, rec, dir);
      } else {
        if (!dir.empty()) bodyFile = dir + "/body";
        ReadBody(*reader, req, rec, bodyFile);
      }
    }
    // Taken after the body has been read, so it marks the end of the upload rather than its start.
    rec.receivedAt = Now();
    // The answer is chosen before the record shows, so that a test reacting
    // to the record cannot change this request's answer.
    StandinReply reply = ReplyFor(req.path);
    // A reply may name the request it answers: "{record}" becomes the
    // number of its record.
    const std::string kRecordMark = "{record}";
    // For a directory ending in /0007 the mark becomes 0007, at each place it occurs. Without a
    // record directory the mark stays in the body.
    for (size_t at; !dir.empty() && (at = reply.body.find(kRecordMark)) != std::string::npos;)
      reply.body.replace(at, kRecordMark.size(), dir.substr(dir.rfind('/') + 1));
    if (!dir.empty()) WriteRecord(dir, rec, bodyFile);
    Answer(req, res, reply);
  }

  void Answer(const httplib::Request& req, httplib::Response& res, const StandinReply& reply) {
    if (reply.kind == StandinReply::kHang) {
      std::unique_lock<std::mutex> lock(mu);
      // Waiting releases the mutex, so other requests go on. When the time is up or Stop is
      // called, the reply's status and body are still sent.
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

StandinHttpsServer::StandinHttpsServer(const CertKey& cert, const std::string& recordDir,
                                       const std::string& controlDir, bool wholeParts)
    : impl_(new Impl(cert, recordDir, controlDir, wholeParts)) {
  Impl* impl = impl_.get();
  // The handlers hold a plain pointer to Impl. That works because the destructor calls Stop, which
  // joins the listening thread before impl_ is freed.
  impl->server.Post(
      ".*", [impl](const httplib::Request& req, httplib::Response& res,
                   const httplib::ContentReader& reader) { impl->Handle(req, res, &reader); });
  impl->server.Get(".*", [impl](const httplib::Request& req, httplib::Response& res) {
    impl->Handle(req, res, nullptr);
  });
}

StandinHttpsServer::~StandinHttpsServer() { Stop(); }

bool StandinHttpsServer::Start(int port) {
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
  // Waits up to 500 times 10 ms, about five seconds, for the listening thread to come up.
  for (int i = 0; i < 500 && !impl->server.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return impl->server.is_running();
}

// The flag is set under the mutex so that a handler about to wait can't miss the wake-up. Hanging
// handlers must be released before the join, or it would last as long as they do. A second call,
// such as the destructor's, finds nothing left to join.
void StandinHttpsServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string StandinHttpsServer::BaseUrl() const {
  return "https://127.0.0.1:" + std::to_string(port_);
}

void StandinHttpsServer::SetReply(const std::string& path, const StandinReply& reply) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->replies[path] = reply;
}

StopSignals::StopSignals() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  // sigwait needs its signals blocked; otherwise their default action would end the process before
  // Wait could return.
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
}

void StopSignals::Wait() const {
  int sig = 0;
  sigwait(&set_, &sig);
}

}  // namespace veldtest
