// The front as the device runs it: Debian's nginx started through
// host/nginx/run-front inside the sandbox, HTTPS with the certificate it
// makes at first start, which the sandbox's CA bundle then trusts alone.
#ifndef VELD_TESTS_FRONT_FRONT_FIXTURE_H_
#define VELD_TESTS_FRONT_FRONT_FIXTURE_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace fronttest {

extern const char kFrontStateDir[];  // nginx's configuration, logs, certificate
extern const char kHostSocket[];     // where the host listens for the front

class Front {
 public:
  // Starts nginx in front of `upstream` (unix:PATH, normally unix:kHostSocket,
  // or ADDR:PORT) serving
  // `webDir`, on HTTPS `httpsPort` and plain HTTP `httpPort` (redirects
  // only) of 127.0.0.1, with run-front's `extraArgs`; returns once it
  // accepts connections.
  void Start(const std::string& upstream, const std::string& webDir,
             const std::vector<std::string>& extraArgs = {}, int httpsPort = 8443,
             int httpPort = 8080);
  int Stop();  // SIGQUIT (a graceful stop); the exit status, -1 when it did not end
  ~Front();

  std::string Base() const { return "https://127.0.0.1:" + std::to_string(httpsPort_); }
  std::string PlainBase() const { return "http://127.0.0.1:" + std::to_string(httpPort_); }
  int HttpsPort() const { return httpsPort_; }
  int HttpPort() const { return httpPort_; }
  std::string ErrorLog() const;  // what nginx logged
  // veld-webapid's options for listening at kHostSocket for this front's
  // workers alone, taking the bodies it read whole from its body folder.
  std::vector<std::string> HostListenArgs() const;
  // nginx's worker processes.
  std::vector<pid_t> Workers() const;

 private:
  pid_t pid_ = -1;
  int httpsPort_ = 0;
  int httpPort_ = 0;
};

}  // namespace fronttest

#endif  // VELD_TESTS_FRONT_FRONT_FIXTURE_H_
