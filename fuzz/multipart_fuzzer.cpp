// The host's reading of a request, uploads included, as a worker serves it:
// the head through the gate's framing check, then the HTTP library and the
// host's entry (multipart parts streamed to the upload area, form text,
// logins, routing) on an in-memory connection. A handler of this target's
// own checks what reaches handlers: no name the host keeps for itself, and
// every "_tmp" parameter a file the host stored for this request. After
// each request the upload area must be empty again.
#include <httplib.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>
#include <veld/os/fd.h>

#include <fstream>

#include "fuzz_check.h"
#include "host_context.h"
#include "internal.h"
#include "process_state.h"
#include "request_gate.h"
#include "veld/webapi.h"

namespace {

const char kStateDir[] = "/tmp/veld-fuzz-host";
// The bearer token of the seed requests (64 hex digits, as the host makes).
const char kToken[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// One connection: reads come from the input, writes are kept.
class InputStream : public httplib::Stream {
 public:
  explicit InputStream(const std::string& input) : input_(input) {}
  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    size_t n = std::min(size, input_.size() - offset_);
    memcpy(ptr, input_.data() + offset_, n);
    offset_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    written_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 40000;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 5000;
  }
  socket_t socket() const override { return -1; }
  const std::string& Written() const { return written_; }

 private:
  const std::string& input_;
  size_t offset_ = 0;
  std::string written_;
};

// The library's server with the host's entry routes, serving one stream.
class EntryServer : public httplib::Server {
 public:
  explicit EntryServer(const veldhost::HostContext* host) {
    set_payload_max_length(std::numeric_limits<size_t>::max());
    set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
      veldhost::AnswerError(res, VELD::WEBAPI_ERR_UNKNOWN);
    });
    Get("/webapi/entry.cgi", [host](const httplib::Request& req, httplib::Response& res) {
      veldhost::ServeEntry(*host, req, res, nullptr);
    });
    Post("/webapi/entry.cgi", [host](const httplib::Request& req, httplib::Response& res,
                                     const httplib::ContentReader& reader) {
      veldhost::ServeEntry(*host, req, res, &reader);
    });
  }
  void Serve(httplib::Stream& stream) {
    bool closed = false;
    process_request(stream, true, closed, nullptr);
  }
};

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void CheckHandlerParams(VELD::APIRequest* request, VELD::APIResponse* response) {
  const Json::Value params = request->GetParam("", Json::Value());
  FUZZ_CHECK(params.isObject());
  for (const std::string& name : params.getMemberNames()) {
    FUZZ_CHECK(name != "api" && name != "version" && name != "method" && name != "token" &&
               name != "_sid");
    if (!EndsWith(name, "_tmp")) continue;
    FUZZ_CHECK(params[name].isString());
    FUZZ_CHECK(request->IsUploadedFile(params[name].asString()));
  }
  response->SetSuccess(Json::Value(Json::objectValue));
}

size_t EntriesIn(const std::string& dir) { return veldos::EntryNames(dir).size(); }

veldhost::HostContext* gHost = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static veldhost::HostContext host;
  host.stateDir = kStateDir;
  host.uploadsDir = host.stateDir + "/uploads";
  host.notificationsDir = host.stateDir + "/notifications";
  host.adminUser = "admin";
  FUZZ_CHECK(veldwebapi::MakeDirs(host.uploadsDir, 0700).Ok());
  FUZZ_CHECK(veldwebapi::MakeDirs(host.notificationsDir, 0700).Ok());
  std::ofstream(host.stateDir + "/token") << kToken << "\n";
  FUZZ_CHECK(host.access.Init(host.stateDir, host.stateDir + "/token", host.adminUser));
  VELD::SetStateDir(host.stateDir);
  VELD::APIRunner::Register("VELD.Fuzz.Params", 1, "check", CheckHandlerParams);
  veldhost::SaveProcessState();
  gHost = &host;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  size_t headEnd = input.find("\r\n\r\n");
  if (headEnd == std::string::npos || headEnd + 4 > veldhost::kMaxHeadBytes) return 0;
  if (veldhost::CheckHead(input.substr(0, headEnd + 4), gHost->gate) != 0) return 0;
  InputStream stream(input);
  EntryServer server(gHost);
  server.Serve(stream);
  FUZZ_CHECK(stream.Written().rfind("HTTP/1.1 ", 0) == 0);
  FUZZ_CHECK(EntriesIn(gHost->uploadsDir) == 0);
  return 0;
}
