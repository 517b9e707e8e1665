// Stand-in HTTPS server for the vendor's support and account services.
//
// One StandinServer listens on 127.0.0.1 with a certificate of a TestCA and
// answers every POST (and GET) on any path: it records the request (method,
// path, headers, multipart parts in order with names, file names and bytes,
// form-encoded fields) and then answers what the test configured for that
// path: a body with a status, a hang, or a closed connection.
//
// Bodies are streamed: a part or body keeps at most kKeepInMemory bytes in
// the record; with a record directory every part's bytes go to a file of
// their own as they arrive, so a 1 GiB upload costs no memory.
//
// Record directory layout (when given): DIR/NNNN/request.json (the record
// without the bytes) and DIR/NNNN/part-K (the K-th part's bytes, from 1) or
// DIR/NNNN/body (a form-encoded or other body), NNNN counting from 0001.
//
// The server runs in a process of its own (the program veld-standin-worker
// in BuildDir()/bin, started with posix_spawn): the test process keeps no
// server threads, so the module's forks never inherit one half-way. Records
// and configured answers travel through files (standin_records.h); without
// a record directory a private one is used, keeping part and body files
// cut at kKeepInMemory, and RecordedPart::file stays "".
//
// Default answers: "/api/support/txo/create" {"success": true, "message": ""},
// "/api/account/auth" {"result": {"code": "GOOD"}}, anything else 404.
#ifndef VELDTEST_STANDIN_SERVER_H_
#define VELDTEST_STANDIN_SERVER_H_

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_ca.h"

namespace veldtest {

extern const char kSupportCreatePath[];  // "/api/support/txo/create"
extern const char kAccountAuthPath[];    // "/api/account/auth"

struct RecordedPart {
  std::string name, filename, contentType;
  unsigned long long size = 0;
  std::string content;  // the bytes, cut at kKeepInMemory
  std::string file;     // the bytes on disk (record directory), else ""
};

struct RecordedRequest {
  std::string method, path;
  std::vector<std::pair<std::string, std::string>> headers;
  bool multipart = false;
  std::vector<RecordedPart> parts;  // multipart only, in arrival order
  // Form-encoded bodies: decoded name=value pairs in body order.
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;  // a non-multipart body, cut at kKeepInMemory
  unsigned long long bodySize = 0;
  double receivedAt = 0;  // seconds since the epoch, when the body was complete

  bool HasHeader(const std::string& name) const;  // case-insensitive
  std::string Header(const std::string& name) const;
  std::vector<std::string> PartNames() const;
  const RecordedPart* Part(const std::string& name) const;  // first such part
  // A field's text from the form-encoded body or from a multipart part.
  bool HasField(const std::string& name) const;
  std::string Field(const std::string& name) const;
  std::vector<std::string> FieldNames() const;  // in order, parts included
};

struct StandinReply {
  enum Kind { kAnswer, kHang, kClose };
  Kind kind = kAnswer;
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  double hangSeconds = 3600;  // kHang: until Stop() or this long

  static StandinReply Text(const std::string& body, int status = 200);
  static StandinReply Hang(double seconds = 3600);
  static StandinReply Close();  // reads the request, then drops the connection
};

class StandinServer {
 public:
  static constexpr size_t kKeepInMemory = 8 * 1024 * 1024;

  // `cert` is copied (references taken); `recordDir` may be "" for none.
  explicit StandinServer(const CertKey& cert, const std::string& recordDir = "");
  ~StandinServer();  // Stop()
  StandinServer(const StandinServer&) = delete;
  StandinServer& operator=(const StandinServer&) = delete;

  // Starts the server process listening on 127.0.0.1:port (0: a free port).
  // False when it cannot start or the port cannot be bound.
  bool Start(int port = 0);
  void Stop();  // kills and reaps the server process, releasing hanging requests
  int Port() const { return port_; }
  std::string BaseUrl() const;  // "https://127.0.0.1:PORT"

  void SetReply(const std::string& path, const StandinReply& reply);
  void ClearReplies();  // back to the default answers
  std::vector<RecordedRequest> Requests() const;
  // Waits until at least `count` requests are recorded; false on timeout.
  bool WaitRequests(size_t count, int timeoutMs) const;
  void ClearRequests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace veldtest

#endif  // VELDTEST_STANDIN_SERVER_H_
