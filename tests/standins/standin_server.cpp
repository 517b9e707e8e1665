// Test side of the stand-in HTTPS server: starts veld-standin-worker, hands
// it the configured answers and reads back its records.
#include "standin_server.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <veld/os/fd.h>

#include <algorithm>
#include <chrono>

#include "harness.h"
#include "standin_records.h"

extern char** environ;

namespace veldtest {

namespace {

// Returns 0 even when remove fails, so that nftw goes on to the remaining entries.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;
}

void RemoveTree(const std::string& path) {
  // FTW_DEPTH visits a directory after its contents, since remove needs it empty; FTW_PHYS removes
  // a symbolic link itself and does not walk into its target.
  if (!path.empty()) nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

bool WritePrivate(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // A short write counts as failure, and close runs in either case because it is the left operand
  // below.
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return (close(fd) == 0) && ok;
}

// The first line the worker prints ("port N"), or 0 when none comes in time.
int ReadPort(int fd, int timeoutMs) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // The deadline covers the whole line, not each read. Collecting up to the newline keeps a split
  // number intact: "port 43" followed by "210\n" gives 43210.
  while (line.find('\n') == std::string::npos) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    if (left <= 0) return 0;
    struct pollfd pfd = {fd, POLLIN, 0};
    int ready = poll(&pfd, 1, left);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return 0;
    char buf[64];
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    // End of file means no port line can come any more, so the caller need not sit out the
    // timeout.
    if (n <= 0) return 0;
    line.append(buf, static_cast<size_t>(n));
  }
  int port = 0;
  return sscanf(line.c_str(), "port %d", &port) == 1 ? port : 0;
}

}  // namespace

struct StandinServer::Impl {
  Impl(const CertKey& cert, const std::string& dir) : userRecordDir(dir) {
    char base[] = "/tmp/veld-standin-XXXXXX";
    // On failure certOk stays false and ownDir empty: Start then returns false and the destructor
    // removes nothing.
    if (!mkdtemp(base)) return;
    ownDir = base;
    recordDir = dir.empty() ? ownDir + "/records" : dir;
    controlDir = ownDir + "/control";
    mkdir(controlDir.c_str(), 0700);
    certOk = WritePrivate(ownDir + "/cert.pem", cert.CertPem()) &&
             WritePrivate(ownDir + "/key.pem", cert.KeyPem());
  }
  ~Impl() { RemoveTree(ownDir); }

  std::string userRecordDir, ownDir, recordDir, controlDir;
  bool certOk = false;
  pid_t pid = 0;
  std::map<std::string, StandinReply> replies;
  mutable std::mutex mu;
  // Records read so far: directory name -> completion order; those after
  // `cleared` are kept in `live` by order.
  mutable std::map<std::string, unsigned> seen;
  // Mutable, like `seen` and `mu`, because the const readers fill it while scanning. Keyed by
  // completion order, so iterating gives the requests in that order whatever their directory
  // names.
  mutable std::map<unsigned, RecordedRequest> live;
  unsigned cleared = 0;

  bool WriteReplies() const {
    return WriteFileAtomically(controlDir + "/" + kRepliesJson, JsonToText(RepliesToJson(replies)));
  }

  // Reads a complete record with its kept bytes; false while incomplete.
  bool Load(const std::string& dir, RecordedRequest* rec, unsigned* order) const {
    Json::Value value;
    std::string bodyFile;
    if (!ReadJsonFile(dir + "/" + kRequestJson, &value) ||
        !RecordFromJson(value, rec, order, &bodyFile))
      return false;
    for (RecordedPart& part : rec->parts) {
      part.content = ReadPrefix(part.file, kKeepInMemory);
      // A private directory's files vanish with ClearRequests or the destructor, so no path to
      // them is handed out.
      if (userRecordDir.empty()) part.file.clear();
    }
    if (!bodyFile.empty()) rec->body = ReadPrefix(bodyFile, kKeepInMemory);
    return true;
  }

  // Picks up the records completed since the last scan (mu held).
  void Scan() const {
    for (const std::string& name : veldos::EntryNames(recordDir)) {
      if (name[0] == '.' || seen.count(name)) continue;
      RecordedRequest rec;
      unsigned order = 0;
      // An incomplete record is not entered in `seen`, so a later scan tries it again.
      if (!Load(recordDir + "/" + name, &rec, &order)) continue;
      seen[name] = order;
      if (order > cleared) live[order] = std::move(rec);
    }
  }
};

StandinServer::StandinServer(const CertKey& cert, const std::string& recordDir)
    : impl_(new Impl(cert, recordDir)) {}

StandinServer::~StandinServer() { Stop(); }

bool StandinServer::Start(int port) {
  // A positive pid marks a worker that has not been reaped; a second Start is refused until Stop
  // resets it.
  if (!impl_->certOk || impl_->pid > 0) return false;
  if (!impl_->WriteReplies()) return false;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  std::string program = BuildDir() + "/bin/veld-standin-worker";
  std::vector<std::string> args = {program,
                                   "--cert",
                                   impl_->ownDir + "/cert.pem",
                                   "--key",
                                   impl_->ownDir + "/key.pem",
                                   "--record-dir",
                                   impl_->recordDir,
                                   "--control-dir",
                                   impl_->controlDir,
                                   "--port",
                                   std::to_string(port)};
  if (!impl_->userRecordDir.empty()) args.push_back("--whole-parts");
  std::vector<char*> argv;
  // These pointers refer into the strings of `args`, which must not be changed or destroyed before
  // posix_spawn returns.
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate on stdout loses the close-on-exec flag, so it survives into the worker while
  // both original pipe ends close there.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must be closed before ReadPort; otherwise the pipe would never reach
  // end of file when the worker dies early.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    // posix_spawn returns its error number and need not set errno, hence strerror(rc).
    fprintf(stderr, "StandinServer: cannot run %s: %s\n", program.c_str(), strerror(rc));
    return false;
  }
  impl_->pid = pid;
  port_ = ReadPort(out[0], 30000);
  close(out[0]);
  if (port_ <= 0) {
    // The worker may be running but silent, so it is killed and reaped here, which also lets Start
    // be called again.
    Stop();
    return false;
  }
  return true;
}

void StandinServer::Stop() {
  if (impl_->pid <= 0) return;
  kill(impl_->pid, SIGKILL);
  // Reaping leaves no zombie; a signal can interrupt the wait, so it is repeated.
  while (waitpid(impl_->pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  impl_->pid = 0;
}

std::string StandinServer::BaseUrl() const { return "https://127.0.0.1:" + std::to_string(port_); }

void StandinServer::SetReply(const std::string& path, const StandinReply& reply) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->replies[path] = reply;
  impl_->WriteReplies();
}

void StandinServer::ClearReplies() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->replies.clear();
  impl_->WriteReplies();
}

std::vector<RecordedRequest> StandinServer::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->Scan();
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->live) out.push_back(r.second);
  return out;
}

bool StandinServer::WaitRequests(size_t count, int timeoutMs) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    {
      // The lock is confined to this block so that other threads can use the server during the
      // sleep. Scanning before checking the deadline gives even a zero timeout one look.
      std::lock_guard<std::mutex> lock(impl_->mu);
      impl_->Scan();
      if (impl_->live.size() >= count) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void StandinServer::ClearRequests() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Scanning first brings finished but unread requests under the clearing too. With orders 1 to 3
  // seen, `cleared` becomes 3, and a request completing later as 4 is still reported.
  impl_->Scan();
  for (const auto& s : impl_->seen) {
    impl_->cleared = std::max(impl_->cleared, s.second);
    // Bytes of a private record directory are of no further use.
    if (impl_->userRecordDir.empty()) RemoveTree(impl_->recordDir + "/" + s.first);
  }
  impl_->live.clear();
}

}  // namespace veldtest
