// Downloading a big support archive through the host against a static file
// server.
//
//   host:   the real veld-webapid with the real module, serving
//           /volume1/@tmp/SupportFormAttach<pid>.zip through
//           VELD.Core.SupportForm.Log `download` (bearer login), with
//   anchor: `python3 -m http.server` bound to 127.0.0.1 in the archive's
//           directory, serving the same file.
// Then through the front: the host on its Unix socket behind host/nginx/run-front
// (HTTPS), Log download against the same nginx serving the same file as a
// static file over the same TLS.
// Each pair is fetched with curl to /dev/null over loopback, alternating, ROUNDS
// times each. Prints the best throughput of each, their ratio host/anchor
// (goal: at least 1.0) and the peak resident size (VmHWM) of the host's
// workers before the first download and after the last (goal: independent
// of the archive size).
//
// Why this anchor: it streams the file as the host must (a 64 KiB read and a
// socket write per chunk, no sendfile), and it is a server of its own, not
// the host's HTTP library. The library's own static file mount is no fair
// anchor: its Debian build reads a whole file into memory before answering.
//
// Runs inside the device sandbox with a volume that holds the archive:
//   veld-sandbox --net --volume 1:1100M -- BUILD/bin/download_bench [MEGABYTES] [ROUNDS]
// MEGABYTES defaults to 1024, ROUNDS to 5. veld-webapid and
// libwebapi-SupportForm.so are taken from the build tree of this program.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "bench_files.h"
#include "file_holder.h"

extern char** environ;

namespace {

const char kWorkDir[] = "/run/bench-download";
const char kArchiveDir[] = "/volume1/@tmp";
const char kPython[] = "/usr/bin/python3";
const char kCurl[] = "/usr/bin/curl";
const char kFrontSocket[] = "/run/bench-download-socket/webapid.sock";
const char kFrontState[] = "/run/bench-download-front";  // nginx's workers must reach it
const char kFrontCa[] = "/run/bench-download-front/tls/ca.pem";
const char kWebDir[] = "/volume1/bench-download-web";  // beside the archive: a hard link to it
const int kFrontPort = 8443;
const int kHostWorkers = 2;
const int kStartTimeoutMs = 10000;

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string ReadFile(const std::string& path) {
  std::string text;
  veldtest::FileHolder fp(fopen(path.c_str(), "r"));
  if (!fp) return text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), fp.get())) > 0) text.append(buffer, n);
  return text;
}

bool WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return (close(fd) == 0) && ok;
}

// A file of `megabytes` MiB of incompressible-looking bytes, as a zipped
// archive would be.
bool MakeArchive(const std::string& path, unsigned megabytes) {
  std::vector<unsigned> chunk((1 << 20) / sizeof(unsigned));
  unsigned long long state = 0x9E3779B97F4A7C15ULL;
  veldtest::FileHolder fp(fopen(path.c_str(), "wb"));
  if (!fp) return false;
  bool ok = true;
  for (unsigned i = 0; i < megabytes && ok; ++i) {
    for (unsigned& word : chunk) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      word = static_cast<unsigned>(state >> 32);
    }
    ok = fwrite(chunk.data(), 1, 1 << 20, fp.get()) == (1u << 20);
  }
  return (fclose(fp.release()) == 0) && ok;
}

// A child process started with posix_spawn; its stdout goes to a pipe the
// caller reads (`out`), its stderr to /dev/null. Killed and reaped when the
// object goes.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { Stop(); }

  bool Start(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      pid_ = -1;
      return false;
    }
    out_ = fds[0];
    return true;
  }

  // The next line of output without its newline; false at the end of the
  // output or after timeoutMs.
  bool ReadLine(std::string* line, int timeoutMs) {
    line->clear();
    double deadline = Now() + timeoutMs / 1000.0;
    char c;
    for (;;) {
      struct pollfd pfd = {out_, POLLIN, 0};
      int left = static_cast<int>((deadline - Now()) * 1000);
      if (left <= 0 || poll(&pfd, 1, left) <= 0) return false;
      if (read(out_, &c, 1) != 1) return false;
      if (c == '\n') return true;
      *line += c;
    }
  }

  // Everything the child prints until it ends; its exit status in *status.
  std::string Finish(int* status) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(out_, buffer, sizeof(buffer))) > 0) text.append(buffer, n);
    *status = -1;
    if (pid_ > 0 && waitpid(pid_, status, 0) == pid_) pid_ = -1;
    return text;
  }

  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      for (int i = 0; i < 500 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(10000);
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
      pid_ = -1;
    }
    if (out_ >= 0) close(out_);
    out_ = -1;
  }

  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// The child processes of `pid` (the host's workers).
std::vector<pid_t> Children(pid_t pid) {
  std::vector<pid_t> pids;
  std::string text =
      ReadFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  const char* p = text.c_str();
  char* end;
  for (long child = strtol(p, &end, 10); end != p; child = strtol(p, &end, 10)) {
    pids.push_back(static_cast<pid_t>(child));
    p = end;
  }
  return pids;
}

// Peak resident size (VmHWM) of a process, KiB; -1 when unknown.
long PeakKiB(pid_t pid) {
  std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  size_t pos = status.find("VmHWM:");
  return pos == std::string::npos ? -1 : atol(status.c_str() + pos + 6);
}

// The largest VmHWM among the host's workers, KiB.
long WorkersPeakKiB(pid_t host) {
  long peak = -1;
  for (pid_t worker : Children(host)) peak = std::max(peak, PeakKiB(worker));
  return peak;
}

struct Fetch {
  bool ok = false;
  double seconds = 0;
};

// One curl download to /dev/null; ok when the status is 200 and every byte
// arrived. The time is curl's own transfer time.
Fetch Download(const std::string& url, const std::string& headerFile, unsigned long long bytes) {
  std::vector<std::string> args = {
      kCurl,    "-sS",        "-o",  "/dev/null", "--cacert",
      kFrontCa, "--max-time", "120", "-w",        "%{http_code} %{size_download} %{time_total}"};
  if (!headerFile.empty()) args.insert(args.end(), {"-H", "@" + headerFile});
  args.push_back(url);
  Fetch fetch;
  Child curl;
  if (!curl.Start(args)) return fetch;
  int status;
  std::string out = curl.Finish(&status);
  long code = 0;
  unsigned long long size = 0;
  if (sscanf(out.c_str(), "%ld %llu %lf", &code, &size, &fetch.seconds) != 3) return fetch;
  fetch.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && code == 200 && size == bytes &&
             fetch.seconds > 0;
  if (!fetch.ok) fprintf(stderr, "download_bench: %s gave: %s\n", url.c_str(), out.c_str());
  return fetch;
}

// Starts veld-webapid from `build` with the module; fills the base URL and
// writes the bearer header to `headerFile` (0600: the token stays off
// command lines).
bool StartHost(Child* host, const std::string& build, const std::vector<std::string>& listen,
               const std::string& headerFile, std::string* base) {
  const std::string modules = std::string(kWorkDir) + "/modules";
  if ((mkdir(modules.c_str(), 0755) != 0 && errno != EEXIST) ||
      (symlink((build + "/lib/libwebapi-SupportForm.so").c_str(),
               (modules + "/libwebapi-SupportForm.so").c_str()) != 0 &&
       errno != EEXIST)) {
    return false;
  }
  std::vector<std::string> args = {build + "/bin/veld-webapid",
                                   "--state",
                                   std::string(kWorkDir) + "/state",
                                   "--modules",
                                   modules,
                                   "--workers",
                                   std::to_string(kHostWorkers)};
  args.insert(args.end(), listen.begin(), listen.end());
  if (!host->Start(args)) return false;
  std::string line;
  const std::string prefix = "login: ";
  // "login: http://ADDR:PORT/login#code=CODE"; scripts log in with the
  // token the host keeps in its state folder.
  if (!host->ReadLine(&line, kStartTimeoutMs) || line.compare(0, prefix.size(), prefix) != 0) {
    return false;
  }
  size_t mark = line.find("/login");
  std::string token = HostToken(std::string(kWorkDir) + "/state");
  if (mark == std::string::npos || token.empty()) return false;
  *base = line.substr(prefix.size(), mark - prefix.size());
  if (!WriteFile(headerFile, "Authorization: Bearer " + token + "\n", 0600)) return false;
  for (int i = 0; i < 500 && static_cast<int>(Children(host->Pid()).size()) < kHostWorkers; ++i)
    usleep(10000);
  return static_cast<int>(Children(host->Pid()).size()) == kHostWorkers;
}

// Starts the front (host/nginx/run-front of the checkout) before the host's
// socket, serving `webDir` as its static files; waits until it accepts.
bool StartFront(Child* front, const std::string& webDir) {
  const char* source = getenv("VELD_SOURCE_DIR");
  if (source == nullptr) return false;
  if (!front->Start({std::string(source) + "/host/nginx/run-front", "--state", kFrontState, "--web",
                     webDir, "--upstream", std::string("unix:") + kFrontSocket, "--https",
                     "127.0.0.1:" + std::to_string(kFrontPort)})) {
    return false;
  }
  for (int i = 0; i < 500; ++i) {
    Child probe;
    int status;
    if (probe.Start({kCurl, "-s", "-o", "/dev/null", "--cacert", kFrontCa,
                     "https://127.0.0.1:" + std::to_string(kFrontPort) + "/"}) &&
        (probe.Finish(&status), WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
      return true;
    }
    usleep(20000);
  }
  return false;
}

// The host's options for the front's socket: nginx's workers' group may
// connect (run-front wrote "user NAME;" into nginx's configuration).
std::vector<std::string> FrontListenArgs() {
  std::vector<std::string> args = {"--listen", std::string("unix:") + kFrontSocket,
                                   "--front-body-dir", std::string(kFrontState) + "/client_body"};
  std::string config = ReadFile(std::string(kFrontState) + "/nginx.conf");
  size_t at = config.find("\nuser ");
  std::string user =
      at == std::string::npos ? "root" : config.substr(at + 6, config.find(';', at) - at - 6);
  if (user != "root") args.insert(args.end(), {"--socket-group", user});
  return args;
}

// Starts the anchor in `dir` on a port of its choosing; fills its base URL.
bool StartStatic(Child* server, const std::string& dir, std::string* base) {
  if (!server->Start(
          {kPython, "-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory", dir, "0"})) {
    return false;
  }
  // "Serving HTTP on 127.0.0.1 port N (http://127.0.0.1:N/) ..."
  std::string line;
  int port = 0;
  if (!server->ReadLine(&line, kStartTimeoutMs)) return false;
  size_t at = line.find(" port ");
  if (at == std::string::npos || sscanf(line.c_str() + at, " port %d", &port) != 1) return false;
  *base = "http://127.0.0.1:" + std::to_string(port);
  return true;
}

std::string BuildDirOfThisProgram() {
  char self[4096] = {0};
  if (readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0) return "";
  std::string path = self;
  // BUILD/bin/download_bench
  for (int i = 0; i < 2; ++i) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return "";
    path.erase(slash);
  }
  return path;
}

// The median of `seconds`.
double Median(std::vector<double> seconds) {
  std::sort(seconds.begin(), seconds.end());
  return seconds[seconds.size() / 2];
}

// Downloads `urls` (with their header files) alternating, `rounds` times
// each; each one's transfer times, or false when one failed.
bool Alternate(const std::vector<std::pair<std::string, std::string>>& urls,
               unsigned long long bytes, int rounds, const std::function<void()>& afterEach,
               std::vector<std::vector<double>>* seconds) {
  seconds->assign(urls.size(), {});
  for (int r = 0; r < rounds; ++r) {
    for (size_t i = 0; i < urls.size(); ++i) {
      Fetch fetch = Download(urls[i].first, urls[i].second, bytes);
      if (!fetch.ok) {
        fprintf(stderr, "download_bench: a download failed in round %d\n", r + 1);
        return false;
      }
      (*seconds)[i].push_back(fetch.seconds);
      afterEach();
    }
  }
  return true;
}

void PrintFigure(const char* name, const std::vector<double>& seconds, double mib) {
  double best = *std::min_element(seconds.begin(), seconds.end());
  printf("%-44s best %.3f s (%.1f MiB/s), median %.3f s\n", name, best, mib / best,
         Median(seconds));
}

int Run(unsigned megabytes, int rounds) {
  const std::string build = BuildDirOfThisProgram();
  const std::string name = "SupportFormAttach" + std::to_string(getpid()) + ".zip";
  const std::string archive = std::string(kArchiveDir) + "/" + name;
  const std::string headerFile = std::string(kWorkDir) + "/auth-header";
  const unsigned long long bytes = static_cast<unsigned long long>(megabytes) << 20;
  if (mkdir(kWorkDir, 0700) != 0 || (mkdir(kArchiveDir, 0755) != 0 && errno != EEXIST) ||
      !MakeArchive(archive, megabytes)) {
    fprintf(stderr, "download_bench: cannot write %s (is /volume1 big enough?)\n", archive.c_str());
    return 1;
  }
  // '@' and '/' escaped as a browser would send them.
  const std::string downloadPath =
      "/webapi/entry.cgi?api=VELD.Core.SupportForm.Log&version=1"
      "&method=download&path=%2Fvolume1%2F%40tmp%2F" +
      name;
  const double mib = static_cast<double>(bytes) / (1 << 20);
  std::vector<std::vector<double>> direct, front;
  long workersBefore = 0, workersAfter = 0, staticPeak = 0;
  {
    // Direct: the host on TCP loopback, and python's file server.
    Child host, server;
    std::string hostBase, staticBase;
    if (!StartHost(&host, build, {"--listen", "127.0.0.1:0"}, headerFile, &hostBase)) {
      fprintf(stderr, "download_bench: cannot start %s/bin/veld-webapid\n", build.c_str());
      return 1;
    }
    if (!StartStatic(&server, kArchiveDir, &staticBase)) {
      fprintf(stderr, "download_bench: cannot start %s -m http.server\n", kPython);
      return 1;
    }
    workersBefore = workersAfter = WorkersPeakKiB(host.Pid());
    if (!Alternate(
            {{hostBase + downloadPath, headerFile}, {staticBase + "/" + name, ""}}, bytes, rounds,
            [&] { workersAfter = std::max(workersAfter, WorkersPeakKiB(host.Pid())); }, &direct)) {
      return 1;
    }
    staticPeak = PeakKiB(server.Pid());
  }
  {
    // Through the front: the host on its socket behind nginx, and the same
    // nginx serving the same file as a static file, over the same TLS.
    const std::string linked = std::string(kWebDir) + "/" + name;
    mkdir(kWebDir, 0755);
    WriteFile(std::string(kWebDir) + "/index.html", "<!doctype html>\n", 0644);
    Child frontProcess, host;
    std::string ignored;
    if (link(archive.c_str(), linked.c_str()) != 0 || !StartFront(&frontProcess, kWebDir) ||
        !StartHost(&host, build, FrontListenArgs(), headerFile, &ignored)) {
      fprintf(stderr, "download_bench: cannot start the front (host/nginx/run-front)\n");
      return 1;
    }
    const std::string base = "https://127.0.0.1:" + std::to_string(kFrontPort);
    if (!Alternate(
            {{base + downloadPath, headerFile}, {base + "/" + name, ""}}, bytes, rounds, [] {},
            &front)) {
      fprintf(stderr, "nginx's error log:\n%s\n",
              ReadFile(std::string(kFrontState) + "/error.log").substr(0, 2000).c_str());
      return 1;
    }
    unlink(linked.c_str());
  }
  unlink(archive.c_str());

  printf("archive %u MiB, %d rounds each, alternating, curl to /dev/null over loopback\n",
         megabytes, rounds);
  PrintFigure("direct: host (Log download, HTTP)", direct[0], mib);
  PrintFigure("direct: anchor python3 -m http.server", direct[1], mib);
  printf("direct throughput ratio host/anchor (best): %.3f (goal >= 1.0)\n",
         *std::min_element(direct[1].begin(), direct[1].end()) /
             *std::min_element(direct[0].begin(), direct[0].end()));
  PrintFigure("front: Log download through nginx, HTTPS", front[0], mib);
  PrintFigure("front: anchor nginx static file, same TLS", front[1], mib);
  printf("front throughput ratio download/static (median): %.3f (goal >= 1.0)\n",
         Median(front[1]) / Median(front[0]));
  printf(
      "host worker peak RSS (direct): %.1f MiB before the first download, %.1f MiB after the last"
      " (goal: independent of size); python anchor: %.1f MiB\n",
      workersBefore / 1024.0, workersAfter / 1024.0, staticPeak / 1024.0);
  printf("load average (1, 5, 15 min): %s\n", ReadFile("/proc/loadavg").c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned megabytes = argc > 1 ? static_cast<unsigned>(atoi(argv[1])) : 1024;
  int rounds = argc > 2 ? atoi(argv[2]) : 5;
  if (argc > 3 || megabytes == 0 || rounds <= 0 || access("/run/veld-sandbox", F_OK) != 0) {
    fprintf(stderr,
            "usage (inside veld-sandbox --volume 1:SIZE): download_bench [MEGABYTES] [ROUNDS]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  return Run(megabytes, rounds);
}
