// Runs the real veld-webapid inside the sandbox and talks to it over HTTP
// with libcurl.
#ifndef VELD_TESTS_HOST_FIXTURE_H_
#define VELD_TESTS_HOST_FIXTURE_H_

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "harness.h"

namespace hosttest {

extern const char kStateDir[];
extern const char kModulesDir[];
constexpr char kEntry[] = "/webapi/entry.cgi";

struct HttpReply {
  long status = 0;  // 0 when the transfer failed
  std::string body;
  std::string headers;  // raw header block
  unsigned long long bodyBytes = 0;
  Json::Value Json() const;  // the body parsed (null when not JSON)
};

struct Part {
  Part(const std::string& n, const std::string& v, const std::string& path = "",
       const std::string& file = "")
      : name(n), value(v), filePath(path), fileName(file) {}
  std::string name;
  std::string value;     // a text field
  std::string filePath;  // a file part from this path (value ignored)
  std::string fileName;  // the part's file name (default: the path's)
};

class Host {
 public:
  // Starts veld-webapid with a fresh state dir (or the one left, when
  // keepState) and the test modules folder (the test module plus
  // libwebapi-SupportForm.so and libwebapi-SupportBundles.so); reads its
  // login line.
  void Start(int workers, const std::vector<std::string>& extraArgs = {}, bool keepState = false);
  // SIGTERM; returns the exit status (-1 when it did not end in 10 s).
  int Stop();
  Host() = default;
  // SIGKILL to the master alone (its workers are left to notice); reaped.
  void Kill();
  ~Host();
  Host(const Host&) = delete;  // a copy's end would stop the one host
  Host& operator=(const Host&) = delete;

  pid_t Pid() const { return pid_; }
  std::vector<pid_t> Workers() const;
  const std::string& Base() const { return base_; }              // http://127.0.0.1:PORT
  int Port() const;                                              // TCP mode
  const std::string& SocketPath() const { return socketPath_; }  // "" in TCP mode
  const std::string& Token() const { return token_; }            // the API token, for scripts
  const std::string& LoginLine() const { return loginLine_; }
  // The login code of the login line (used up by the first login with it).
  const std::string& FirstCode() const { return firstCode_; }
  // A fresh login code (veld-webapid --new-login-code for this host's state).
  std::string NewLoginCode() const;
  // Exchanges `code` for a session as the login page does (POST /login,
  // from the page's own origin); the reply carries the cookie.
  HttpReply UseCode(const std::string& code, const std::string& language = "",
                    const std::vector<std::string>& headers = {}) const;
  // A fresh session's "Cookie: veld_sid=..." header ("Cookie: " on failure).
  std::string LogIn(const std::string& language = "") const;
  // The Origin header of a browser on the page.
  std::string PageOrigin() const;

  // entry.cgi calls; `headers` are extra request headers ("Name: value").
  // POSTs go to `path` (entry.cgi, a query may follow).
  HttpReply Get(const std::string& pathAndQuery,
                const std::vector<std::string>& headers = {}) const;
  HttpReply PostForm(const std::string& body, const std::vector<std::string>& headers = {},
                     const std::string& path = kEntry) const;
  HttpReply PostMultipart(const std::vector<Part>& parts,
                          const std::vector<std::string>& headers = {},
                          const std::string& path = kEntry) const;
  // A multipart POST whose file part "file" is `bytes` zero bytes made on
  // the fly (never held in memory).
  HttpReply PostZeros(const std::vector<Part>& fields, unsigned long long bytes,
                      const std::vector<std::string>& headers = {}) const;
  // A GET whose body is counted, not kept.
  HttpReply GetCounted(const std::string& pathAndQuery,
                       const std::vector<std::string>& headers = {}) const;

  // Connects (TCP or the Unix socket), sends each of `pieces` with
  // `pauseMs` between them, and reads until the host closes the
  // connection. False when it is still open `timeoutMs` after the last
  // piece (or cannot be reached); *reply holds what came.
  bool Exchange(const std::vector<std::string>& pieces, std::string* reply, int timeoutMs,
                int pauseMs = 0) const;
  // A connection to the host, or -1.
  int Connect() const;
  // Sends every later request to `base` instead: the front before this host.
  void ReachThrough(const std::string& base) {
    base_ = base;
    socketPath_.clear();
  }

  std::string Bearer() const { return "Authorization: Bearer " + token_; }
  // An API call as the administrator (bearer token); params form-encoded.
  Json::Value Call(const std::string& api, int version, const std::string& method,
                   const std::map<std::string, std::string>& params = {}) const;

 private:
  pid_t pid_ = -1;
  std::string base_;
  std::string token_;
  std::string loginLine_;
  std::string firstCode_;
  std::string tokenFile_;
  std::string socketPath_;
};

// name=value&... with values URL-encoded.
std::string Form(const std::map<std::string, std::string>& params);
// Sends `signal` to the child *pid, waits up to 10 s for it to end (then
// SIGKILL) and reaps it; its exit status (128 + N for signal N), -1 when it
// had to be killed. *pid becomes -1.
int StopProcess(pid_t* pid, int signal);
// The child processes of `pid` (its first thread's).
std::vector<pid_t> ChildrenOf(pid_t pid);
// The "veld_sid=..." pair a login's Set-Cookie header carries, "" when none.
std::string SessionCookie(const HttpReply& login);
// The peak resident size (VmHWM) of a process in KiB, -1 when unknown.
long PeakKiB(pid_t pid);
// The number of entries of a directory (0 when it is missing).
size_t Entries(const std::string& dir);
// Waits until `path` exists (timeoutMs at most).
bool WaitForFile(const std::string& path, int timeoutMs);
// Waits until directory `dir` is empty or missing (timeoutMs at most).
bool WaitForEmpty(const std::string& dir, int timeoutMs);

// A device with what the support centre's calls can act on.
class DeviceWithArchiveTest : public veldtest::DeviceTest {
 protected:
  // Collects that stay running (the system's log collector takes 30 s) and
  // one finished archive at `archive` with its checksum beside it.
  static void PlantSlowCollectorAndArchive(const std::string& archive);
};

}  // namespace hosttest

#endif  // VELD_TESTS_HOST_FIXTURE_H_
