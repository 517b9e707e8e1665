// Streaming through the host against its anchor.
//
// A sparse file of SIZE MiB is downloaded through veld-webapid (the real
// module's Log download, one worker) and, as the anchor, from a bare
// cpp-httplib server in this process that streams the same file with the
// same 64 KiB chunks. Then SIZE MiB are uploaded as a multipart file part
// through the host (stored to disk by the worker) and to the bare server
// (which writes each received piece straight to a file). Prints wall times,
// the ratios host/anchor, and the worker's peak resident size
// (VmHWM) against its own size before the transfers (goal: the peak stays
// under 32 MiB whatever SIZE is). Runs inside the device sandbox:
//   veld-sandbox -- BUILD/bin/host_bench [SIZE_MIB] [ROUNDS]
#include <curl/curl.h>
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <veld/os/curl_handles.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench_files.h"
#include "file_holder.h"
#include "zero_file_part.h"

// Main spawns the host as a child, takes its address from the child's first output line and its
// token from the state folder, then finds the worker's pid through /proc. An in-process server on
// a thread of its own serves the anchor. Each round runs four transfers one after another,
// download then upload, host before anchor, through the same two timing functions, so both sides
// carry the same client cost. The best time of each kind is printed, but once every round has
// passed the exit status depends on the worker's peak memory alone.
extern char** environ;

namespace {

// Created by main, opened by the anchor and named in the host's download URL. It goes into that
// query string unescaped, so it must hold no character with a meaning there, such as & or #.
const char kArchive[] = "/tmp/@tmp/SupportFormAttach1.zip";
const char kState[] = "/run/host-bench-state";
const char kModules[] = "/run/host-bench-modules";
const size_t kChunk = 64 * 1024;

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Reads the kernel's high-water mark, so a peak between two calls is still seen by the later one.
// A line "VmHWM:    9216 kB" gives 9216, since atol skips the blanks and stops at the unit.
// Returns -1 when the process is gone or the line is missing.
long PeakKiB(pid_t pid) {
  char path[64];
  snprintf(path, sizeof(path), "/proc/%d/status", static_cast<int>(pid));
  veldtest::FileHolder fp(fopen(path, "r"));
  if (!fp) return -1;
  char line[256];
  long kib = -1;
  while (fgets(line, sizeof(line), fp.get())) {
    if (strncmp(line, "VmHWM:", 6) == 0) kib = atol(line + 6);
  }
  return kib;
}

// Returning anything but the full size would make curl abort the transfer.
size_t Discard(char*, size_t size, size_t count, void* counted) {
  *static_cast<unsigned long long*>(counted) += size * count;
  return size * count;
}

// GET url with optional bearer header; the body is counted. Seconds, -1 on failure.
double TimedGet(const std::string& url, const std::string& bearer, unsigned long long* bytes) {
  veldos::CurlHandle curl(curl_easy_init());
  // An empty bearer leaves the list null, which adds no header; the anchor's download uses this.
  veldos::CurlSlist headers(bearer.empty() ? nullptr : curl_slist_append(nullptr, bearer.c_str()));
  *bytes = 0;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, bytes);
  double start = Now();
  CURLcode rc = curl_easy_perform(curl.get());
  double took = Now() - start;
  // Only transport failures give -1. An HTTP error status still counts as a finished transfer, so
  // main also checks the byte count or the answer's text.
  return rc == CURLE_OK ? took : -1;
}

// Sends three text fields and then a file part of `bytes` zeros. The reply is appended to
// `answer`, so the caller passes an empty string.
double TimedUpload(const std::string& url, const std::string& bearer, unsigned long long bytes,
                   std::string* answer) {
  veldos::CurlHandle curl(curl_easy_init());
  veldos::CurlSlist headers(curl_slist_append(nullptr, bearer.c_str()));
  veldos::CurlMime mime(curl_mime_init(curl.get()));
  const char* fields[][2] = {
      {"api", "VELD.Core.SupportForm.Log"}, {"version", "1"}, {"method", "polling"}};
  for (auto& field : fields) {
    curl_mimepart* part = curl_mime_addpart(mime.get());
    curl_mime_name(part, field[0]);
    curl_mime_data(part, field[1], CURL_ZERO_TERMINATED);
  }
  // Handed on by address, so it stays in this scope until the transfer has ended.
  veldtest::Zeros zeros{bytes};
  veldtest::AddZeroFilePart(mime.get(), &zeros);
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl.get(), CURLOPT_MIMEPOST, mime.get());
  // The unary plus turns the lambda into a plain function pointer; curl_easy_setopt is variadic
  // and would otherwise be passed the closure object.
  curl_easy_setopt(
      curl.get(), CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* out) {
        static_cast<std::string*>(out)->append(d, s * n);
        return s * n;
      });
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, answer);
  double start = Now();
  CURLcode rc = curl_easy_perform(curl.get());
  double took = Now() - start;
  return rc == CURLE_OK ? took : -1;
}

// The anchor: the same file streamed by a bare cpp-httplib server.
void ServeAnchor(httplib::Server* server, int* port) {
  server->Get("/file", [](const httplib::Request&, httplib::Response& res) {
    // The descriptor must outlive this handler, because the content provider runs after it
    // returns. The release callback below closes it.
    int fd = open(kArchive, O_RDONLY | O_CLOEXEC);
    struct stat st;
    fstat(fd, &st);
    res.set_content_provider(
        static_cast<size_t>(st.st_size), "application/octet-stream",
        [fd](size_t offset, size_t length, httplib::DataSink& sink) {
          // One buffer for each server thread, reused so that no chunk costs an allocation.
          static thread_local std::vector<char> buffer(kChunk);
          ssize_t n =
              pread(fd, buffer.data(), std::min(length, kChunk), static_cast<off_t>(offset));
          // Passing on n rather than the requested length makes short reads harmless: the next
          // call resumes at the offset reached. End of file or a read error returns false, which
          // ends the transfer instead of asking again.
          return n > 0 && sink.write(buffer.data(), static_cast<size_t>(n));
        },
        [fd](bool) { close(fd); });
  });
  // Uploads: the multipart file part streamed to a file, as the host does.
  server->Post("/upload", [](const httplib::Request&, httplib::Response& res,
                             const httplib::ContentReader& reader) {
    // Stays -1 until a part with a file name begins. The text fields come before it, and their
    // data is accepted and dropped by the `out < 0` test below.
    int out = -1;
    reader(
        [&out](const httplib::MultipartFormData& part) {
          if (!part.filename.empty()) {
            out = open("/run/host-bench-anchor-upload", O_WRONLY | O_CREAT | O_TRUNC, 0600);
          }
          return true;
        },
        [&out](const char* data, size_t length) {
          return out < 0 || write(out, data, length) == static_cast<ssize_t>(length);
        });
    if (out >= 0) close(out);
    unlink("/run/host-bench-anchor-upload");
    res.set_content("{\"success\":true}", "application/json");
  });
  *port = server->bind_to_any_port("127.0.0.1");
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long long mib = argc > 1 ? strtoull(argv[1], nullptr, 10) : 1024;
  int rounds = argc > 2 ? atoi(argv[2]) : 3;
  if (access("/run/veld-sandbox", F_OK) != 0) {
    fprintf(stderr, "host_bench: run me inside veld-sandbox\n");
    return 2;
  }
  std::string self(PATH_MAX, '\0');
  self.resize(static_cast<size_t>(readlink("/proc/self/exe", &self[0], self.size())));
  // Strips the program's own place in the build tree: /b/bin/host_bench gives /b, where the host
  // and the module are then looked up.
  std::string build = self.substr(0, self.rfind("/bin/"));

  mkdir("/tmp/@tmp", 0755);
  int fd = open(kArchive, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Setting the length without writing data keeps the file sparse. The shift turns MiB into bytes:
  // 1024 << 20 is 1073741824.
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(mib << 20)) != 0) return 1;
  close(fd);
  mkdir(kModules, 0755);
  symlink((build + "/lib/libwebapi-SupportForm.so").c_str(),
          (std::string(kModules) + "/libwebapi-SupportForm.so").c_str());

  // Port 0 lets the kernel choose a free port, which the host's first line then reveals. With one
  // worker, a single process's peak covers every request.
  std::vector<std::string> args = {build + "/bin/veld-webapid",
                                   "--listen",
                                   "127.0.0.1:0",
                                   "--state",
                                   kState,
                                   "--modules",
                                   kModules,
                                   "--workers",
                                   "1"};
  // These pointers lead into the strings of `args`, which must not change before the spawn.
  std::vector<char*> argvHost;
  for (std::string& arg : args) argvHost.push_back(&arg[0]);
  argvHost.push_back(nullptr);
  int fds[2];
  if (pipe(fds) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  pid_t host = -1;
  if (posix_spawn(&host, argvHost[0], &actions, nullptr, argvHost.data(), environ) != 0) return 1;
  // With the parent's write end closed, the read loop below sees end of file if the host dies
  // before printing its line; otherwise it would block for ever.
  close(fds[1]);
  std::string line;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  // "login: http://ADDR:PORT/login#code=CODE"; scripts log in with the
  // token the host keeps in its state folder.
  size_t at = line.find("/login");
  if (line.compare(0, 7, "login: ") != 0 || at == std::string::npos) return 1;
  std::string base = line.substr(7, at - 7);
  std::string token = HostToken(kState);
  if (token.empty()) return 1;
  std::string bearer = "Authorization: Bearer " + token;
  // Leaves time for the worker to appear among the host's children. The list is read only once,
  // and an empty one ends the run.
  usleep(300000);
  char childrenPath[96];
  snprintf(childrenPath, sizeof(childrenPath), "/proc/%d/task/%d/children", host, host);
  int worker = 0;
  {
    veldtest::FileHolder fp(fopen(childrenPath, "r"));
    if (!fp || fscanf(fp.get(), "%d", &worker) != 1) return 1;
  }

  httplib::Server anchor;
  int anchorPort = 0;
  ServeAnchor(&anchor, &anchorPort);
  // listen_after_bind blocks until stop() is called, hence the thread. The port is already bound
  // and known by now.
  std::thread anchorThread([&anchor] { anchor.listen_after_bind(); });

  std::string downloadUrl = base +
                            "/webapi/entry.cgi?api=VELD.Core.SupportForm.Log&version=1&method="
                            "download&path=" +
                            kArchive;
  unsigned long long bytes = 0;
  // An untimed call first, so that memory the worker takes for its first request counts in
  // `before` and not as growth through the transfers.
  TimedGet(base + "/webapi/entry.cgi?api=VELD.Core.SupportForm.Log&version=1&method=polling",
           bearer, &bytes);
  long before = PeakKiB(worker);
  double hostBest = 1e9, anchorBest = 1e9, uploadBest = 1e9, anchorUploadBest = 1e9;
  for (int i = 0; i < rounds; ++i) {
    double viaHost = TimedGet(downloadUrl, bearer, &bytes);
    // The byte count catches an error page or a cut body that curl itself reports as a success.
    if (viaHost < 0 || bytes != mib << 20) {
      fprintf(stderr, "host_bench: download through the host failed (%llu bytes)\n", bytes);
      return 1;
    }
    double viaAnchor =
        TimedGet("http://127.0.0.1:" + std::to_string(anchorPort) + "/file", "", &bytes);
    std::string answer;
    double upload = TimedUpload(base + "/webapi/entry.cgi", bearer, mib << 20, &answer);
    if (upload < 0 || answer.find("\"success\":true") == std::string::npos) {
      fprintf(stderr, "host_bench: upload failed: %s\n", answer.c_str());
      return 1;
    }
    std::string anchorAnswer;
    double anchorUpload = TimedUpload("http://127.0.0.1:" + std::to_string(anchorPort) + "/upload",
                                      bearer, mib << 20, &anchorAnswer);
    anchorUploadBest = std::min(anchorUploadBest, anchorUpload);
    // The minimum over the rounds is the figure least disturbed by other load on the machine.
    hostBest = std::min(hostBest, viaHost);
    anchorBest = std::min(anchorBest, viaAnchor);
    uploadBest = std::min(uploadBest, upload);
  }
  long after = PeakKiB(worker);
  printf("download %llu MiB: host %.3f s, bare server %.3f s, ratio %.2f\n", mib, hostBest,
         anchorBest, hostBest / anchorBest);
  printf("upload %llu MiB: host %.3f s, bare server %.3f s, ratio %.2f\n", mib, uploadBest,
         anchorUploadBest, uploadBest / anchorUploadBest);
  printf("worker peak: %ld KiB before, %ld KiB after, ratio %.2f (goal: under 32768 KiB)\n", before,
         after, static_cast<double>(after) / static_cast<double>(before));
  // The stop must come before the join, which would otherwise wait for ever.
  anchor.stop();
  anchorThread.join();
  kill(host, SIGTERM);
  int status = 0;
  waitpid(host, &status, 0);
  unlink(kArchive);
  return after < 32 * 1024 ? 0 : 1;
}
