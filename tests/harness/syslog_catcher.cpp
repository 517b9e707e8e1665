// The syslog catcher: one datagram socket bound at /dev/log for the whole
// test process, read by a background thread.
//
// Lines, Has, HasUnit ... first send a marker datagram through the socket and
// wait until the reader has seen it: a datagram socket delivers in order, so
// every message this process (or a finished child) logged before the call is
// then in the capture, and tests need no waiting for their own messages.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "harness.h"
#include "internal.h"

namespace veldtest {
namespace {

constexpr char kLogSocket[] = "/dev/log";
constexpr char kSyncPrefix[] = "\x01veldtest-sync ";
constexpr int kSyncTimeoutMs = 5000;

struct CatcherState {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<LogLine> lines;
  unsigned long syncSent = 0;
  unsigned long syncSeen = 0;
  int fd = -1;
  bool bound = false;
};

// Never destroyed: the reader thread runs until the process ends.
CatcherState& State() {
  static CatcherState* state = new CatcherState;
  return *state;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "<PRI>Mmm dd hh:mm:ss ident[pid]: text" -> LogLine; the timestamp and the
// pid part are optional.
LogLine ParseDatagram(std::string text) {
  LogLine line{LOG_USER, LOG_NOTICE, "", 0};
  while (!text.empty() && text.back() == '\0') text.pop_back();
  size_t pos = 0;
  if (!text.empty() && text[0] == '<') {
    size_t close = text.find('>');
    if (close != std::string::npos && close > 1) {
      int pri = atoi(text.substr(1, close - 1).c_str());
      line.facility = pri & LOG_FACMASK;
      line.severity = pri & LOG_PRIMASK;
      pos = close + 1;
    }
  }
  // glibc's timestamp: "%h %e %T " (16 characters, "Dec  2 10:00:00 ").
  if (text.size() >= pos + 16 && text[pos + 3] == ' ' && text[pos + 6] == ' ' &&
      text[pos + 9] == ':' && text[pos + 12] == ':' && text[pos + 15] == ' ') {
    pos += 16;
  }
  size_t colon = text.find(": ", pos);
  if (colon == std::string::npos) {
    line.text = text.substr(pos);
    return line;
  }
  std::string tag = text.substr(pos, colon - pos);
  size_t open = tag.rfind('[');
  if (open != std::string::npos && tag.back() == ']') {
    line.pid = atoi(tag.substr(open + 1).c_str());
  }
  line.text = text.substr(colon + 2);
  return line;
}

void ReadLoop(int fd) {
  CatcherState& state = State();
  std::vector<char> buffer(256 * 1024);
  for (;;) {
    ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::string datagram(buffer.data(), static_cast<size_t>(n));
    std::lock_guard<std::mutex> lock(state.mutex);
    if (datagram.compare(0, sizeof kSyncPrefix - 1, kSyncPrefix) == 0) {
      state.syncSeen = strtoul(datagram.c_str() + sizeof kSyncPrefix - 1, nullptr, 10);
    } else {
      state.lines.push_back(ParseDatagram(datagram));
    }
    state.changed.notify_all();
  }
}

void Bind(CatcherState& state) {
  if (!InsideSandbox()) {
    ADD_FAILURE() << "the syslog catcher binds /dev/log only inside veld-sandbox";
    return;
  }
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ADD_FAILURE() << "socket: " << strerror(errno);
    return;
  }
  int size = 4 * 1024 * 1024;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s", kLogSocket);
  unlink(kLogSocket);  // a stale socket of an earlier run
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "bind " << kLogSocket << ": " << strerror(errno);
    close(fd);
    return;
  }
  chmod(kLogSocket, 0666);  // programs running under other ids log too
  state.fd = fd;
  state.bound = true;
  std::thread(ReadLoop, fd).detach();
}

// Waits until every datagram sent before this call has been read.
void Sync() {
  CatcherState& state = State();
  if (!state.bound) return;
  unsigned long token;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    token = ++state.syncSent;
  }
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s", kLogSocket);
  std::string message = kSyncPrefix + std::to_string(token);
  sendto(fd, message.data(), message.size(), 0, reinterpret_cast<struct sockaddr*>(&address),
         sizeof address);
  close(fd);
  std::unique_lock<std::mutex> lock(state.mutex);
  state.changed.wait_for(lock, std::chrono::milliseconds(kSyncTimeoutMs),
                         [&] { return state.syncSeen >= token; });
}

// "<unit>:<digits> <rest>"
bool MatchesUnit(const std::string& text, const std::string& unit, const std::string& rest) {
  if (text.compare(0, unit.size(), unit) != 0 || text.size() <= unit.size() ||
      text[unit.size()] != ':') {
    return false;
  }
  size_t pos = unit.size() + 1;
  size_t digits = pos;
  while (pos < text.size() && IsDigit(text[pos])) ++pos;
  if (pos == digits || pos >= text.size() || text[pos] != ' ') return false;
  return text.compare(pos + 1, std::string::npos, rest) == 0;
}

template <typename Predicate>
bool WaitFor(Predicate holds, int timeoutMs) {
  CatcherState& state = State();
  Sync();
  std::unique_lock<std::mutex> lock(state.mutex);
  return state.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    for (const LogLine& line : state.lines) {
      if (holds(line)) return true;
    }
    return false;
  });
}

}  // namespace

SyslogCatcher& Syslog() {
  static SyslogCatcher catcher;
  static std::once_flag once;
  std::call_once(once, [] { Bind(State()); });
  return catcher;
}

std::vector<LogLine> SyslogCatcher::Lines() const {
  Sync();
  CatcherState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.lines;
}

std::vector<std::string> SyslogCatcher::Texts() const {
  std::vector<std::string> texts;
  for (const LogLine& line : Lines()) texts.push_back(line.text);
  return texts;
}

void SyslogCatcher::Clear() {
  Sync();
  CatcherState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.lines.clear();
}

bool SyslogCatcher::Has(const std::string& text) const {
  for (const LogLine& line : Lines()) {
    if (line.text == text) return true;
  }
  return false;
}

bool SyslogCatcher::HasUnit(const std::string& unit, const std::string& rest) const {
  return !FindUnit(unit, rest).empty();
}

std::vector<LogLine> SyslogCatcher::FindUnit(const std::string& unit,
                                             const std::string& rest) const {
  std::vector<LogLine> found;
  for (const LogLine& line : Lines()) {
    if (MatchesUnit(line.text, unit, rest)) found.push_back(line);
  }
  return found;
}

bool SyslogCatcher::WaitUnit(const std::string& unit, const std::string& rest, int timeoutMs) {
  return WaitFor([&](const LogLine& line) { return MatchesUnit(line.text, unit, rest); },
                 timeoutMs);
}

bool SyslogCatcher::Wait(const std::string& text, int timeoutMs) {
  return WaitFor([&](const LogLine& line) { return line.text == text; }, timeoutMs);
}

std::string SyslogCatcher::Dump() const {
  std::string out;
  for (const std::string& text : Texts()) out += text + "\n";
  return out;
}

namespace {

// Binds before any test code runs, so that glibc's first syslog(3) call in
// this process already finds the catcher.
class BindEarly : public ::testing::Environment {
 public:
  void SetUp() override {
    if (InsideSandbox()) Syslog();
  }
};
const ::testing::Environment* const kBindEarly = ::testing::AddGlobalTestEnvironment(new BindEarly);

}  // namespace

}  // namespace veldtest
