// veld-demo-syslog SOCKET FILE: the demo device's system log. Listens on
// the datagram socket SOCKET (the device's /dev/log) and appends every
// message to FILE, one line each with the time it arrived, until SIGTERM or
// SIGINT. The device's programs log there as on a NAS; the demo keeps FILE
// in its build folder so their lines can be read.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>
#include <veld/os/fd.h>

#include <string>

namespace {

volatile sig_atomic_t gStop = 0;

void OnStop(int) { gStop = 1; }

std::string Stamp() {
  char text[32] = {0};
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S ", &local);
  return text;
}

// A message without its trailing line feed or NUL, and with no line feed
// inside (each message is one line of the file).
std::string OneLine(const char* data, size_t size) {
  std::string line(data, size);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\0')) line.pop_back();
  for (char& c : line)
    if (c == '\n' || c == '\0') c = ' ';
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: veld-demo-syslog SOCKET FILE\n");
    return 2;
  }
  const char* socketPath = argv[1];
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  if (strlen(socketPath) >= sizeof(addr.sun_path)) {
    fprintf(stderr, "veld-demo-syslog: %s is too long for a socket path\n", socketPath);
    return 2;
  }
  strcpy(addr.sun_path, socketPath);
  veldos::UniqueFd sock(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  struct stat st;
  // A socket a killed listener left is replaced; any other file is not.
  if (lstat(socketPath, &st) == 0 && S_ISSOCK(st.st_mode)) unlink(socketPath);
  if (!sock.Valid() || bind(sock.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    fprintf(stderr, "veld-demo-syslog: cannot listen on %s: %m\n", socketPath);
    return 1;
  }
  chmod(socketPath, 0666);  // every program of the device may log
  FILE* out = fopen(argv[2], "ae");
  if (out == nullptr) {
    fprintf(stderr, "veld-demo-syslog: cannot write %s: %m\n", argv[2]);
    unlink(socketPath);
    return 1;
  }
  struct sigaction stop;
  memset(&stop, 0, sizeof(stop));
  stop.sa_handler = OnStop;  // no SA_RESTART: recv returns on the signal
  sigaction(SIGTERM, &stop, nullptr);
  sigaction(SIGINT, &stop, nullptr);
  char buffer[65536];
  while (!gStop) {
    ssize_t n = recv(sock.Get(), buffer, sizeof(buffer), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      fprintf(stderr, "veld-demo-syslog: %m\n");
      break;
    }
    std::string line = Stamp() + OneLine(buffer, static_cast<size_t>(n)) + "\n";
    fwrite(line.data(), 1, line.size(), out);
    fflush(out);
  }
  fclose(out);
  unlink(socketPath);
  return 0;
}
