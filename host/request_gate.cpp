#include "request_gate.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace veldhost {
namespace {

using Clock = std::chrono::steady_clock;

const int kPeekPauseMs = 10;  // between looks at a head still coming
// A head's time while others wait for a worker: a connection that waited
// in the queue normally has its whole head in by the time it is taken.
const int kBusyHeadMs = 250;
const int kLingerMs = 500;           // reading what a refused client still sends
const size_t kMaxLengthDigits = 18;  // below 2^63: no overflow anywhere after

const char* StatusText(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 421:
      return "Misdirected Request";
    default:
      return "Request Header Fields Too Large";
  }
}

std::string Trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

bool IsTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool IsToken(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), IsTokenChar);
}

bool IsDigits(const std::string& text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The end of the head (after its empty line) in the first `length` bytes,
// 0 when it has not all arrived.
size_t HeadEnd(const char* data, size_t length) {
  for (size_t i = 0; i + 1 < length; ++i) {
    if (data[i] != '\n') continue;
    if (data[i + 1] == '\n') return i + 2;
    if (data[i + 1] == '\r' && i + 2 < length && data[i + 2] == '\n') return i + 3;
  }
  return 0;
}

// Answers with `status`, then reads and drops what the client still sends
// for a moment, so that the answer is not lost to a reset. A client too
// slow for the deadline gets no such moment.
void Refuse(int fd, int status) {
  std::string reason = StatusText(status);
  std::string body = reason + "\n";
  std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                       "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  if (send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) return;
  shutdown(fd, SHUT_WR);
  if (status == 408) return;
  Clock::time_point until = Clock::now() + std::chrono::milliseconds(kLingerMs);
  char sink[4096];
  for (;;) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
    struct pollfd p = {fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0) return;
    if (recv(fd, sink, sizeof(sink), MSG_DONTWAIT) <= 0) return;
  }
}

// One header line of the head: "Name: value".
struct HeaderLine {
  std::string name;
  std::string value;
};

bool ParseHead(const std::string& head, std::string* method, std::string* target,
               std::string* version, std::vector<HeaderLine>* headers) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < head.size()) {
    size_t end = head.find('\n', pos);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    pos = end + 1;
    if (line.empty()) break;
    // Bare carriage returns and other control bytes are read differently
    // by different parsers; none belongs in a head.
    for (char c : line) {
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    lines.push_back(line);
  }
  if (lines.empty()) return false;
  const std::string& request = lines[0];
  size_t first = request.find(' ');
  size_t second = first == std::string::npos ? first : request.find(' ', first + 1);
  if (second == std::string::npos || request.find(' ', second + 1) != std::string::npos) {
    return false;
  }
  *method = request.substr(0, first);
  *target = request.substr(first + 1, second - first - 1);
  *version = request.substr(second + 1);
  if (!IsToken(*method) || target->empty() || (*version != "HTTP/1.1" && *version != "HTTP/1.0")) {
    return false;
  }
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t colon = lines[i].find(':');
    // A folded line or a blank before the colon is refused, not guessed at.
    if (colon == std::string::npos || !IsToken(lines[i].substr(0, colon))) return false;
    headers->push_back({lines[i].substr(0, colon), Trim(lines[i].substr(colon + 1))});
  }
  return true;
}

bool SplitPort(const std::string& host, std::string* name) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string::npos) return false;
    std::string rest = host.substr(close + 1);
    if (!rest.empty() && (rest[0] != ':' || !IsDigits(rest.substr(1)))) return false;
    *name = host.substr(0, close + 1);
    return true;
  }
  size_t colon = host.find(':');
  if (colon != std::string::npos && !IsDigits(host.substr(colon + 1))) return false;
  *name = host.substr(0, colon);
  return true;
}

}  // namespace

bool IsServerHost(const std::string& host, const std::vector<std::string>& names) {
  std::string name;
  if (!SplitPort(host, &name) || name.empty()) return false;
  unsigned char addr[sizeof(struct in6_addr)];
  if (name[0] == '[') {
    return inet_pton(AF_INET6, name.substr(1, name.size() - 2).c_str(), addr) == 1;
  }
  if (inet_pton(AF_INET, name.c_str(), addr) == 1 || strcasecmp(name.c_str(), "localhost") == 0) {
    return true;
  }
  return std::any_of(names.begin(), names.end(), [&name](const std::string& known) {
    return strcasecmp(known.c_str(), name.c_str()) == 0;
  });
}

int CheckHead(const std::string& head, const GateRules& rules) {
  std::string method, target, version;
  std::vector<HeaderLine> headers;
  if (!ParseHead(head, &method, &target, &version, &headers)) return 400;
  std::vector<std::string> lengths, encodings, hosts;
  for (const HeaderLine& header : headers) {
    if (strcasecmp(header.name.c_str(), "Content-Length") == 0) {
      size_t pos = 0;
      while (pos <= header.value.size()) {  // "5, 5" is one length said twice
        size_t comma = std::min(header.value.find(',', pos), header.value.size());
        lengths.push_back(Trim(header.value.substr(pos, comma - pos)));
        pos = comma + 1;
      }
    } else if (strcasecmp(header.name.c_str(), "Transfer-Encoding") == 0) {
      encodings.push_back(header.value);
    } else if (strcasecmp(header.name.c_str(), "Host") == 0) {
      hosts.push_back(header.value);
    }
  }
  for (const std::string& length : lengths) {
    if (!IsDigits(length) || length.size() > kMaxLengthDigits ||
        std::stoull(length) != std::stoull(lengths[0])) {
      return 400;
    }
  }
  if (!encodings.empty() &&
      (encodings.size() > 1 || strcasecmp(encodings[0].c_str(), "chunked") != 0 ||
       !lengths.empty() || version != "HTTP/1.1")) {
    return 400;
  }
  if (hosts.size() > 1 || (hosts.empty() && version == "HTTP/1.1")) return 400;
  if (!hosts.empty() && !IsServerHost(hosts[0], rules.serverNames)) return 421;
  bool hasBody = !encodings.empty() || (!lengths.empty() && std::stoull(lengths[0]) > 0);
  std::string path = target.substr(0, target.find('?'));
  // Only entry.cgi reads a body (streamed, at a minimum rate); any other
  // route would have the library read it whole into memory, so the login
  // page's small form is the one other body, of a stated length.
  if (hasBody && method == "POST" && path == "/login") {
    return !encodings.empty() || std::stoull(lengths[0]) > kMaxLoginBodyBytes ? 413 : 0;
  }
  if (hasBody && !(method == "POST" && path == "/webapi/entry.cgi")) return 413;
  return 0;
}

// True when a connection waits on the listening socket for a worker.
bool OthersWaiting(int listenFd) {
  struct pollfd p = {listenFd, POLLIN, 0};
  return listenFd >= 0 && poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

bool AdmitConnection(int fd, int listenFd, const GateRules& rules) {
  static std::vector<char> buffer(kMaxHeadBytes);
  Clock::time_point start = Clock::now();
  Clock::time_point deadline = start + std::chrono::seconds(rules.headDeadlineSeconds);
  Clock::time_point patience = start + std::chrono::milliseconds(kBusyHeadMs);
  for (;;) {
    ssize_t n = recv(fd, buffer.data(), buffer.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return false;  // closed before a whole head: nobody to answer
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    if (n > 0) {
      size_t end = HeadEnd(buffer.data(), static_cast<size_t>(n));
      if (end > 0) {
        int status = CheckHead(std::string(buffer.data(), end), rules);
        if (status == 0) return true;
        Refuse(fd, status);
        return false;
      }
      if (static_cast<size_t>(n) == buffer.size()) {
        Refuse(fd, 431);
        return false;
      }
    }
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (left <= 0 || (Clock::now() >= patience && OthersWaiting(listenFd))) {
      Refuse(fd, 408);
      return false;
    }
    // With part of a head waiting, poll would report it readable again at
    // once: wait only for the client to hang up, for a moment, then look
    // again. A client that stopped sending mid-head never completes it.
    if (n > 0) {
      struct pollfd p = {fd, POLLRDHUP, 0};
      if (poll(&p, 1, std::min(left, kPeekPauseMs)) > 0 &&
          (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
        return false;
      }
    } else {
      struct pollfd p = {fd, POLLIN, 0};
      poll(&p, 1, left);
    }
  }
}

BodyPace::BodyPace(int graceSeconds) : start_(Clock::now()), graceSeconds_(graceSeconds) {}

bool BodyPace::Take(size_t bytes) {
  bytes_ += bytes;
  double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
  return elapsed <= graceSeconds_ ||
         static_cast<double>(bytes_) >= (elapsed - graceSeconds_) * kMinBodyBytesPerSecond;
}

}  // namespace veldhost
