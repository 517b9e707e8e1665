// Clients that talk to a server by hand: one raw connection (TCP, or TLS
// trusting the system's CA bundle) that a test writes byte by byte, and a
// crowd of connections that trickle requests as slowly as an attacker
// would, a thread for each or for a share of them, reconnecting whenever
// the server drops them.
#ifndef VELD_TESTS_FRONT_SLOW_CLIENTS_H_
#define VELD_TESTS_FRONT_SLOW_CLIENTS_H_

#include <openssl/ssl.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fronttest {

class RawConnection {
 public:
  // Connects to 127.0.0.1:port from the loopback address `source` (so that
  // a server tells these clients from others); with `tls`, completes a
  // verified handshake for the name 127.0.0.1. Ok() tells whether it worked.
  RawConnection(int port, bool tls, const char* source = "127.0.0.1");
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool Ok() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  bool Send(const std::string& bytes);
  // Everything the server sends until it closes the connection or `ms`
  // pass; *closed tells which.
  std::string ReadUntilClosed(int ms, bool* closed);

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

extern const char kSlowSource[];  // 127.0.0.3

// The calling thread runs only when nothing else wants the processor.
void RunOnlyWhenIdle();

class SlowClients {
 public:
  enum Kind {
    kHeaders,  // the request line, then one header line every interval
    kBody,     // a whole head announcing a form body, then one byte every interval
  };
  struct Options {
    std::string source = kSlowSource;  // the loopback address they connect from
    std::string login;                 // a header line sent in the head ("" none)
    int bodyLength = 1000000;          // the body length a kBody head announces
    // The clients' threads run only when nothing else wants the processor:
    // a crowd standing in for other machines then does not take the CPU of
    // the server it floods.
    bool idlePriority = false;
    // Clients that share one thread (which waits for all of them at once):
    // a crowd of thousands then needs only dozens of threads.
    int perThread = 1;
  };
  // `count` clients.
  SlowClients(int port, bool tls, int count, Kind kind, int intervalMs, const std::string& target,
              const Options& options);
  SlowClients(int port, bool tls, int count, Kind kind, int intervalMs, const std::string& target)
      : SlowClients(port, tls, count, kind, intervalMs, target, Options()) {}
  ~SlowClients();  // Stop()
  void Stop();
  // Tells the clients to stop without waiting for them (Stop() waits): a
  // caller ending many crowds tells them all first.
  void AskToStop() { stop_ = true; }

  int Connected() const { return connected_; }  // connections opened in all
  // Of those, closed or answered (refused) by the server.
  int DroppedByServer() const { return dropped_; }
  // Of the dropped ones, those answered with `status` (e.g. "503") first.
  int AnsweredWith(const std::string& status) const;

 private:
  struct Client;
  void Trickle(int count);
  void Open(Client* client);
  void Dropped(Client* client);

  int port_;
  bool tls_;
  Kind kind_;
  int intervalMs_;
  std::string target_;
  Options options_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connected_{0};
  std::atomic<int> dropped_{0};
  std::vector<std::thread> threads_;
  mutable std::mutex statusesLock_;
  std::vector<std::string> statuses_;  // the status line of each drop's answer ("" none)
};

}  // namespace fronttest

#endif  // VELD_TESTS_FRONT_SLOW_CLIENTS_H_
