// The gate every connection passes before the HTTP library reads it: the
// whole request head must arrive within a deadline, its framing must be
// one the host reads in a single way, and its Host must name this server.
// A body must then keep a minimum rate. Together these keep slow or
// malformed clients from holding the workers.
#ifndef VELD_HOST_REQUEST_GATE_H_
#define VELD_HOST_REQUEST_GATE_H_

#include <stddef.h>

#include <chrono>
#include <string>
#include <vector>

namespace veldhost {

constexpr size_t kMaxHeadBytes = 32 * 1024;
constexpr size_t kMinBodyBytesPerSecond = 1024;
constexpr unsigned long long kMaxLoginBodyBytes = 1024;  // POST /login: a code and a language

struct GateRules {
  int headDeadlineSeconds = 10;
  std::vector<std::string> serverNames;  // beside localhost and IP literals
};

// Waits (peeking: the bytes stay for the library) until the connection's
// head is complete or the deadline passes. While other connections wait on
// `listenFd` for a worker, a head still incomplete after a quarter of a
// second is cut off early: one slow client must not keep a waiting request out for the
// whole deadline. True when the head is admitted; otherwise the client got
// its error status (408, 400, 413, 421, 431) or closed, and the caller
// closes the connection.
bool AdmitConnection(int fd, int listenFd, const GateRules& rules);

// The status a complete head is refused with, 0 when admitted. `head` ends
// with its empty line.
int CheckHead(const std::string& head, const GateRules& rules);

// True when a Host header value names this server: localhost, an IP
// literal, or one of `names` (any case), with an optional port.
bool IsServerHost(const std::string& host, const std::vector<std::string>& names);

// The minimum body rate: after a grace time from the start of the body,
// the bytes so far must keep up with kMinBodyBytesPerSecond.
class BodyPace {
 public:
  explicit BodyPace(int graceSeconds);
  // Counts `bytes` more; false once the body has fallen behind.
  bool Take(size_t bytes);

 private:
  std::chrono::steady_clock::time_point start_;
  double graceSeconds_;
  unsigned long long bytes_ = 0;
};

}  // namespace veldhost

#endif  // VELD_HOST_REQUEST_GATE_H_
