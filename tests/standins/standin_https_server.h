// The stand-in HTTPS server itself, run inside the programs
// veld-standin-worker (behind the test-side StandinServer) and
// veld-standin-server (the demo). Tests never run it in their own process:
// its threads would be inherited half-way by the module's forks.
//
// Listens on 127.0.0.1, records every request into the record directory
// (standin_records.h; "" for none) and answers what is configured for the
// path: first the control directory's replies.json (when a control
// directory is given), then SetReply's answers, then the defaults.
#ifndef VELDTEST_STANDIN_HTTPS_SERVER_H_
#define VELDTEST_STANDIN_HTTPS_SERVER_H_

#include <signal.h>

#include <map>
#include <memory>
#include <string>

#include "standin_server.h"

namespace veldtest {

class StandinHttpsServer {
 public:
  // `cert` must outlive the server. With `wholeParts` false a part file or
  // body file keeps only the first kKeepInMemory bytes (what a record
  // holds in memory), so that big uploads cost no disk.
  StandinHttpsServer(const CertKey& cert, const std::string& recordDir,
                     const std::string& controlDir = "", bool wholeParts = true);
  ~StandinHttpsServer();  // Stop()
  StandinHttpsServer(const StandinHttpsServer&) = delete;
  StandinHttpsServer& operator=(const StandinHttpsServer&) = delete;

  // Listens on 127.0.0.1:port (0: a free port) in a thread of its own.
  bool Start(int port = 0);
  void Stop();  // releases hanging requests, joins the thread
  int Port() const { return port_; }
  std::string BaseUrl() const;
  void SetReply(const std::string& path, const StandinReply& reply);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// For the stand-in programs: blocks SIGINT and SIGTERM in the calling thread
// (call it before any server thread starts, so they inherit the mask), and
// later waits for one of them.
class StopSignals {
 public:
  StopSignals();
  void Wait() const;

 private:
  sigset_t set_;
};

}  // namespace veldtest

#endif  // VELDTEST_STANDIN_HTTPS_SERVER_H_
