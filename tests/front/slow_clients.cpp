#include "slow_clients.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

namespace fronttest {
namespace {

const int kStepMs = 200;
const int kBlockSeconds = 5;

// One client context for all connections of the process, made again when
// the system's CA bundle changed (each front a test starts has a CA of its
// own): loading the bundle for each of thousands of connections would make
// the clients, not the server, what a crowd measures. The caller owns one
// reference.
SSL_CTX* SharedClientContext() {
  static std::mutex lock;
  static SSL_CTX* shared = nullptr;
  static struct stat seen;
  std::lock_guard<std::mutex> hold(lock);
  struct stat now = {};
  stat(X509_get_default_cert_file(), &now);
  if (shared == nullptr || now.st_ino != seen.st_ino || now.st_mtime != seen.st_mtime ||
      now.st_size != seen.st_size) {
    if (shared != nullptr) SSL_CTX_free(shared);
    shared = SSL_CTX_new(TLS_client_method());
    if (shared == nullptr) return nullptr;
    if (SSL_CTX_set_default_verify_paths(shared) != 1) {
      SSL_CTX_free(shared);
      shared = nullptr;
      return nullptr;
    }
    SSL_CTX_set_verify(shared, SSL_VERIFY_PEER, nullptr);
    // A read that finds only a session ticket returns instead of blocking
    // for data, so that reads keep to their time limit.
    SSL_CTX_clear_mode(shared, SSL_MODE_AUTO_RETRY);
    seen = now;
  }
  SSL_CTX_up_ref(shared);
  return shared;
}

}  // namespace

const char kSlowSource[] = "127.0.0.3";

RawConnection::RawConnection(int port, bool tls, const char* source) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A server that stops taking connections or answering makes a connect, a
  // handshake or a send fail after a while instead of hanging the client.
  struct timeval limit = {kBlockSeconds, 0};
  if (fd >= 0) {
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  }
  struct sockaddr_in from = {};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr*>(&from), sizeof(from)) != 0 ||
      connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0) {
    if (fd >= 0) close(fd);
    return;
  }
  fd_ = fd;
  if (!tls) return;
  ctx_ = SharedClientContext();
  if (ctx_ != nullptr) ssl_ = SSL_new(ctx_);
  if (ssl_ == nullptr || X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), "127.0.0.1") != 1 ||
      SSL_set_fd(ssl_, fd_) != 1 || SSL_connect(ssl_) != 1) {
    close(fd_);
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  if (fd_ >= 0) close(fd_);
}

bool RawConnection::Send(const std::string& bytes) {
  if (fd_ < 0) return false;
  if (ssl_ != nullptr) {
    return bytes.empty() || SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) ==
                                static_cast<int>(bytes.size());
  }
  return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

std::string RawConnection::ReadUntilClosed(int ms, bool* closed) {
  std::string got;
  *closed = false;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // Records OpenSSL has already taken off the socket (a session ticket read
  // together with an answer) wait in its buffer, where poll does not see
  // them; they are read first, unless they are only part of a record.
  bool wantsMore = false;
  while (fd_ >= 0) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    end - std::chrono::steady_clock::now())
                                    .count());
    struct pollfd ready = {fd_, POLLIN, 0};
    bool buffered = ssl_ != nullptr && !wantsMore && SSL_has_pending(ssl_) == 1;
    if (!buffered && poll(&ready, 1, std::max(left, 0)) <= 0) break;
    char buffer[4096];
    int n = ssl_ != nullptr ? SSL_read(ssl_, buffer, sizeof(buffer))
                            : static_cast<int>(recv(fd_, buffer, sizeof(buffer), 0));
    wantsMore = false;
    if (n <= 0) {
      // A TLS record read in pieces wants more; anything else is the end.
      if (ssl_ != nullptr && SSL_get_error(ssl_, n) == SSL_ERROR_WANT_READ) {
        wantsMore = buffered;
        continue;
      }
      *closed = true;
      break;
    }
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

SlowClients::SlowClients(int port, bool tls, int count, Kind kind, int intervalMs,
                         const std::string& target, const Options& options)
    : port_(port),
      tls_(tls),
      kind_(kind),
      intervalMs_(intervalMs),
      target_(target),
      options_(options) {
  const int each = std::max(options.perThread, 1);
  for (int first = 0; first < count; first += each) {
    threads_.emplace_back([this, n = std::min(each, count - first)] { Trickle(n); });
  }
}

SlowClients::~SlowClients() { Stop(); }

void SlowClients::Stop() {
  stop_ = true;
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

void RunOnlyWhenIdle() {
  struct sched_param none = {};
  pthread_setschedparam(pthread_self(), SCHED_IDLE, &none);
}

// One client of a thread's share: its connection (none while it is to
// reconnect), what the server answered so far, and when it sends next.
struct SlowClients::Client {
  std::unique_ptr<RawConnection> connection;
  std::string answer;
  int line = 0;
  std::chrono::steady_clock::time_point due;
};

void SlowClients::Open(Client* client) {
  const auto now = std::chrono::steady_clock::now();
  client->connection.reset(new RawConnection(port_, tls_, options_.source.c_str()));
  client->answer.clear();
  client->line = 0;
  if (!client->connection->Ok()) {
    // Nobody took the connection: try again a little later.
    client->connection.reset();
    client->due = now + std::chrono::milliseconds(100);
    return;
  }
  ++connected_;
  std::string head =
      "POST " + target_ + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  if (!options_.login.empty()) head += options_.login + "\r\n";
  if (kind_ == kBody) {
    head += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
            std::to_string(options_.bodyLength) + "\r\n\r\n";
  }
  client->due = std::chrono::steady_clock::now() + std::chrono::milliseconds(intervalMs_);
  if (!client->connection->Send(head)) Dropped(client);
}

void SlowClients::Dropped(Client* client) {
  {
    std::lock_guard<std::mutex> hold(statusesLock_);
    statuses_.push_back(client->answer.substr(0, client->answer.find('\r')));
  }
  ++dropped_;
  client->connection.reset();
  client->due = std::chrono::steady_clock::now();
}

// `count` clients in turn: each connects, sends its head, then one more
// line or byte every interval, until the server answers or closes (a
// refusal: the server is done with it, whether or not it closes at once),
// and then connects again.
void SlowClients::Trickle(int count) {
  if (options_.idlePriority) RunOnlyWhenIdle();
  std::vector<Client> clients(static_cast<size_t>(count));
  std::vector<struct pollfd> ready;
  std::vector<Client*> readers;
  while (!stop_) {
    for (Client& client : clients) {
      if (stop_) return;
      if (!client.connection && std::chrono::steady_clock::now() >= client.due) Open(&client);
    }
    ready.clear();
    readers.clear();
    for (Client& client : clients) {
      if (client.connection) {
        ready.push_back({client.connection->Fd(), POLLIN, 0});
        readers.push_back(&client);
      }
    }
    if (ready.empty()) {
      usleep(kStepMs * 1000);
      continue;
    }
    poll(ready.data(), ready.size(), kStepMs);
    if (stop_) return;
    for (Client* client : readers) {
      bool closed = false;
      client->answer += client->connection->ReadUntilClosed(0, &closed);
      if (closed || !client->answer.empty()) Dropped(client);
    }
    const auto now = std::chrono::steady_clock::now();
    for (Client& client : clients) {
      if (!client.connection || now < client.due) continue;
      client.due = now + std::chrono::milliseconds(intervalMs_);
      std::string piece =
          kind_ == kHeaders ? "X-Slow-" + std::to_string(client.line++) + ": 1\r\n" : "a";
      if (!client.connection->Send(piece)) Dropped(&client);
    }
  }
}

int SlowClients::AnsweredWith(const std::string& status) const {
  std::lock_guard<std::mutex> hold(statusesLock_);
  int count = 0;
  for (const std::string& line : statuses_) {
    if (line.compare(0, 9, "HTTP/1.1 ") == 0 && line.compare(9, status.size(), status) == 0) {
      ++count;
    }
  }
  return count;
}

}  // namespace fronttest
