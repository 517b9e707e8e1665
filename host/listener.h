// The host's listening socket: TCP on an address and port (direct mode), or
// a Unix socket for a web server in front. The master binds it; every
// worker accepts on it; the connections taken from it are told apart from
// any other socket a worker holds.
#ifndef VELD_HOST_LISTENER_H_
#define VELD_HOST_LISTENER_H_

#include <string>

#include "options.h"

namespace veldhost {

struct Listener {
  int fd = -1;
  int port = 0;            // the bound TCP port (0 on a Unix socket)
  std::string socketPath;  // the Unix socket's path, "" in TCP mode
  std::string shown;       // "127.0.0.1:5000", "[::1]:5000" or "unix:/run/x.sock"
};

// Binds and listens as the options say; non-blocking, close-on-exec. A
// Unix socket is created mode 0600, or 0660 owned by the socket group; a
// stale socket file left by a killed host is replaced, any other file is
// refused. An address still held by a host that is going away is retried
// for a few seconds. False with a message on stderr.
bool OpenListener(const HostOptions& options, Listener* listener);
// Removes the Unix socket's file (when this host made it).
void RemoveListenerFile(const Listener& listener);

// Stops the listening socket for every process that shares it, so that a
// new host can bind the address at once. Async-signal-safe.
void StopListening(int listenFd);

// True when both descriptors name the same socket.
bool IsSameSocket(int a, int b);
// True when `fd` is a connection accepted from the listening socket.
bool IsConnectionOf(int fd, int listenFd);
// The connection from the listening socket that this process holds (a
// worker holds one at a time), or -1.
int FindConnection(int listenFd);

}  // namespace veldhost

#endif  // VELD_HOST_LISTENER_H_
