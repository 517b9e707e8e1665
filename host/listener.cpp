/*
 * Opens the host's listening socket, over TCP or on a Unix path, and later picks out the
 * connections accepted from it among a process's descriptors. Both ways of opening keep the socket
 * in a UniqueFd and release it into the Listener as their last step, so a failed start closes it.
 * Recognition needs no bookkeeping: FindConnection walks the open descriptors, and IsConnectionOf
 * compares each one's type and local address with those of the listening socket.
 */
#include "listener.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <grp.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <veld/os/fd.h>

#include "internal.h"

namespace veldhost {
namespace {

// As deep as the kernel allows: a front passes on a burst of requests at
// once, and a full Unix socket queue refuses at once (nginx answers 502)
// where TCP would have the client try again.
const int kBacklog = SOMAXCONN;
const int kBindAttempts = 40;  // 40 x 100 ms: a killed host's workers are gone by then
const useconds_t kBindRetryMicros = 100000;

// Workers share the socket, so one that loses the race for a connection gets EAGAIN instead of
// blocking in accept.
int NewSocket(int family) { return socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); }

// Binds with retries while the address is still in use.
bool BindRetrying(int fd, const struct sockaddr* addr, socklen_t length) {
  for (int attempt = 1;; ++attempt) {
    if (bind(fd, addr, length) == 0) return true;
    // The last attempt returns without sleeping: 40 attempts make 39 pauses, about 3.9 seconds.
    if (errno != EADDRINUSE || attempt >= kBindAttempts) return false;
    usleep(kBindRetryMicros);
  }
}

bool OpenTcp(const HostOptions& options, Listener* listener) {
  struct addrinfo hints = {};
  // Lets one path serve IPv4 and IPv6; the socket takes its family from the result.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  struct addrinfo* found = nullptr;
  std::string portText = std::to_string(options.listenPort);
  if (getaddrinfo(options.listenAddress.c_str(), portText.c_str(), &hints, &found) != 0 ||
      found == nullptr) {
    fprintf(stderr, "veld-webapid: not a numeric address: %s\n", options.listenAddress.c_str());
    return false;
  }
  veldwebapi::UniqueFd fd(NewSocket(found->ai_family));
  int yes = 1;
  // SO_REUSEADDR must be set before bind to count; it lets a restarted host bind while old
  // connections linger in TIME_WAIT.
  bool ok =
      fd.Get() >= 0 && setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes)) == 0 &&
      BindRetrying(fd.Get(), found->ai_addr, found->ai_addrlen) && listen(fd.Get(), kBacklog) == 0;
  freeaddrinfo(found);
  if (!ok) {
    fprintf(stderr, "veld-webapid: cannot listen on %s:%d: %s\n", options.listenAddress.c_str(),
            options.listenPort, strerror(errno));
    return false;
  }
  struct sockaddr_storage bound;
  socklen_t length = sizeof(bound);
  // Reads the port back from the socket, because a requested port of 0 is replaced by one the
  // kernel picks.
  getsockname(fd.Get(), reinterpret_cast<struct sockaddr*>(&bound), &length);
  listener->port =
      ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<struct sockaddr_in6*>(&bound)->sin6_port
                                        : reinterpret_cast<struct sockaddr_in*>(&bound)->sin_port);
  // A colon means IPv6, whose address needs brackets to stand apart from the port.
  std::string address = options.listenAddress.find(':') != std::string::npos
                            ? "[" + options.listenAddress + "]"
                            : options.listenAddress;
  listener->shown = address + ":" + std::to_string(listener->port);
  listener->fd = fd.Release();
  return true;
}

struct sockaddr_un UnixAddress(const std::string& path) {
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);  // length checked by the options
  return addr;
}

// A socket file nobody listens on any more is removed; one in use, or a
// file of any other kind, stays and is refused.
bool ClearStaleSocket(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a symbolic link at the path is refused as a file of another
  // kind. A missing file is success: there is nothing to clear.
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISSOCK(st.st_mode)) {
    // Set by hand because OpenUnix prints errno as the reason.
    errno = EEXIST;
    return false;
  }
  struct sockaddr_un addr = UnixAddress(path);
  for (int attempt = 1;; ++attempt) {
    // Blocking, unlike NewSocket: with a full queue a non-blocking connect would fail with EAGAIN
    // and a live socket would pass for a stale one.
    veldwebapi::UniqueFd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (probe.Get() < 0) return false;
    // A connect that succeeds means somebody still listens, so the loop gives that host time to
    // go.
    if (connect(probe.Get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) break;
    if (attempt >= kBindAttempts) {
      errno = EADDRINUSE;
      return false;
    }
    usleep(kBindRetryMicros);
  }
  // A departing host may have removed the file in the meantime, which serves just as well.
  return unlink(path.c_str()) == 0 || errno == ENOENT;
}

bool OpenUnix(const HostOptions& options, Listener* listener) {
  const std::string& path = options.socketPath;
  gid_t group = static_cast<gid_t>(-1);
  if (!options.socketGroup.empty()) {
    struct group* entry = getgrnam(options.socketGroup.c_str());
    if (entry == nullptr) {
      fprintf(stderr, "veld-webapid: no such group: %s\n", options.socketGroup.c_str());
      return false;
    }
    group = entry->gr_gid;
  }
  veldwebapi::UniqueFd fd(NewSocket(AF_UNIX));
  struct sockaddr_un addr = UnixAddress(path);
  // Made 0600 from the start; widened to the group only once it is theirs.
  mode_t oldMask = umask(0177);
  // The stale file must go before bind, which fails on an existing path. Bind creates the file
  // with 0777 less the mask 0177, which is 0600.
  bool ok = fd.Get() >= 0 && ClearStaleSocket(path) &&
            bind(fd.Get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) == 0;
  // The mask belongs to the whole process, so it is restored whether or not bind worked.
  umask(oldMask);
  if (ok && group != static_cast<gid_t>(-1)) {
    // The uid of -1 leaves the owner as it is.
    ok = chown(path.c_str(), static_cast<uid_t>(-1), group) == 0 && chmod(path.c_str(), 0660) == 0;
    if (!ok) unlink(path.c_str());
  }
  // Listening starts last, so no client can connect before group and mode are settled.
  if (ok && listen(fd.Get(), kBacklog) != 0) {
    ok = false;
    unlink(path.c_str());
  }
  if (!ok) {
    fprintf(stderr, "veld-webapid: cannot listen on unix:%s: %s\n", path.c_str(), strerror(errno));
    return false;
  }
  listener->socketPath = path;
  listener->shown = "unix:" + path;
  listener->fd = fd.Release();
  return true;
}

// The socket's own address as bytes, comparable between the listening
// socket and the connections accepted from it (a TCP connection keeps the
// family and port; a Unix one the path).
bool LocalKey(int fd, std::string* key) {
  struct sockaddr_storage addr;
  socklen_t length = sizeof(addr);
  if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &length) != 0) return false;
  // The family leads the key, so equal port bytes of an IPv4 and an IPv6 socket do not match.
  key->assign(reinterpret_cast<const char*>(&addr.ss_family), sizeof(addr.ss_family));
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const struct sockaddr_in*>(&addr);
    key->append(reinterpret_cast<const char*>(&in->sin_port), sizeof(in->sin_port));
  } else if (addr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(&addr);
    key->append(reinterpret_cast<const char*>(&in6->sin6_port), sizeof(in6->sin6_port));
  } else if (addr.ss_family == AF_UNIX) {
    const auto* un = reinterpret_cast<const struct sockaddr_un*>(&addr);
    // A path that fills sun_path may lack its final zero, so the scan is bounded by the length the
    // kernel returned. An unnamed socket yields no path bytes.
    key->append(un->sun_path,
                strnlen(un->sun_path, length - offsetof(struct sockaddr_un, sun_path)));
  } else {
    return false;
  }
  return true;
}

// The -1 for a failure equals neither SOCK_STREAM nor 0, so IsConnectionOf rejects such a
// descriptor.
int IntOption(int fd, int option) {
  int value = -1;
  socklen_t length = sizeof(value);
  if (getsockopt(fd, SOL_SOCKET, option, &value, &length) != 0) return -1;
  return value;
}

}  // namespace

bool OpenListener(const HostOptions& options, Listener* listener) {
  return options.socketPath.empty() ? OpenTcp(options, listener) : OpenUnix(options, listener);
}

void RemoveListenerFile(const Listener& listener) {
  if (!listener.socketPath.empty()) unlink(listener.socketPath.c_str());
}

// Shutdown acts on the socket itself, whereas close would only drop this process's descriptor and
// leave the workers' copies listening.
void StopListening(int listenFd) { shutdown(listenFd, SHUT_RDWR); }

bool IsSameSocket(int a, int b) {
  struct stat sa, sb;
  // Duplicated and inherited descriptors of one socket share its device and inode numbers.
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && S_ISSOCK(sa.st_mode) &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool IsConnectionOf(int fd, int listenFd) {
  struct stat st;
  // The SO_ACCEPTCONN test is needed because a duplicate of the listening socket has another
  // number but the same address key.
  if (fd == listenFd || fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode) ||
      IntOption(fd, SO_TYPE) != SOCK_STREAM || IntOption(fd, SO_ACCEPTCONN) != 0) {
    return false;
  }
  std::string mine, theirs;
  return LocalKey(fd, &mine) && LocalKey(listenFd, &theirs) && mine == theirs;
}

int FindConnection(int listenFd) {
  const int kFallbackFdLimit = 1024;  // when /proc is not there to list them
  veldos::UniqueDir d = veldos::OpenDirectory("/proc/self/fd");
  if (!d.Valid()) {
    for (int fd = STDERR_FILENO + 1; fd < kFallbackFdLimit; ++fd) {
      if (IsConnectionOf(fd, listenFd)) return fd;
    }
    return -1;
  }
  int found = -1;
  while (struct dirent* entry = readdir(d.Get())) {
    int fd = atoi(entry->d_name);
    // "." and ".." become 0 through atoi and drop out with the standard streams; the descriptor of
    // the directory being read is skipped too.
    if (fd > STDERR_FILENO && fd != dirfd(d.Get()) && IsConnectionOf(fd, listenFd)) {
      found = fd;
      break;
    }
  }
  return found;
}

}  // namespace veldhost
