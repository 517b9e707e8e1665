/*
 * Launches the web host daemon as a child process and drives it over real connections. Host::Start
 * spawns it, parses the login line it prints, and fills in the base address, socket path, first
 * code and token that the request methods read later, so Start has to succeed before they are of
 * use. HTTP requests go through Transfer, which sets up a fresh curl handle and fills an
 * HttpReply; Exchange instead works on a raw socket from Connect, for requests sent in pieces. The
 * remaining helpers read process figures from /proc, stop children and poll the file system.
 */
#include "host_fixture.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <veld/os/curl_handles.h>
#include <veld/os/fd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "log/archives/log_names.h"
#include "zero_file_part.h"

extern char** environ;

namespace hosttest {

// Both paths are fixed and Start clears them, so two hosts cannot run side by side with separate
// state.
const char kStateDir[] = "/run/host-test-state";
const char kModulesDir[] = "/run/host-test-modules";

namespace {

// libcurl may call this many times for one body, so it appends. Returning any count other than the
// one received would make libcurl abort the transfer.
size_t KeepBody(char* data, size_t size, size_t count, void* user) {
  static_cast<HttpReply*>(user)->body.append(data, size * count);
  static_cast<HttpReply*>(user)->bodyBytes += size * count;
  return size * count;
}
size_t CountBody(char*, size_t size, size_t count, void* user) {
  static_cast<HttpReply*>(user)->bodyBytes += size * count;
  return size * count;
}
size_t KeepHeader(char* data, size_t size, size_t count, void* user) {
  static_cast<HttpReply*>(user)->headers.append(data, size * count);
  return size * count;
}

// Runs one transfer with the common settings; `setup` adds the rest.
template <typename Setup>
HttpReply Transfer(const std::string& url, const std::string& unixSocket,
                   const std::vector<std::string>& headers, bool keepBody, Setup setup) {
  HttpReply reply;
  veldos::CurlHandle curl(curl_easy_init());
  veldos::CurlSlist list;
  // curl_slist_append returns the head of the whole list. The old head is released first, because
  // reset would otherwise free nodes that the new head still refers to.
  for (const std::string& header : headers)
    list.reset(curl_slist_append(list.release(), header.c_str()));
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  if (!unixSocket.empty())
    curl_easy_setopt(curl.get(), CURLOPT_UNIX_SOCKET_PATH, unixSocket.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, keepBody ? KeepBody : CountBody);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, KeepHeader);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &reply);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 120L);
  // Keeps libcurl from using signals for its timeouts; requests may also run on a second thread,
  // as in the restart test.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  setup(curl.get());
  // On failure the status stays 0, though body and headers may already hold what arrived before
  // the error.
  if (curl_easy_perform(curl.get()) == CURLE_OK) {
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
  }
  return reply;
}

}  // namespace

// A failed parse returns a fresh null value, so a half-filled one never gets out. Looking up a
// member of null gives null again, so a check such as ["success"].asBool() is simply false after a
// failed request.
Json::Value HttpReply::Json() const {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  if (!reader->parse(body.data(), body.data() + body.size(), &value, &errors)) return Json::Value();
  return value;
}

// The ASSERT macros return from this method only; a calling test runs on unless it checks for the
// failure itself. A host that is still running is not stopped here and its pid_ would be
// overwritten, so call Stop or Kill before starting again.
void Host::Start(int workers, const std::vector<std::string>& extraArgs, bool keepState) {
  // Comes first because the next steps delete directories at fixed paths under /run.
  ASSERT_TRUE(veldtest::InsideSandbox());
  if (!keepState) veldtest::RemoveAll(kStateDir);
  veldtest::RemoveAll(kModulesDir);
  veldtest::MakeDirs(kModulesDir);
  const std::string build = veldtest::BuildDir();
  symlink((build + "/tests/host/modules/libwebapi-TestPolling.so").c_str(),
          (std::string(kModulesDir) + "/libwebapi-TestPolling.so").c_str());
  symlink((build + "/lib/libwebapi-SupportForm.so").c_str(),
          (std::string(kModulesDir) + "/libwebapi-SupportForm.so").c_str());
  symlink((build + "/lib/libwebapi-SupportBundles.so").c_str(),
          (std::string(kModulesDir) + "/libwebapi-SupportBundles.so").c_str());

  std::vector<std::string> args = {build + "/bin/veld-webapid",
                                   "--listen",
                                   "127.0.0.1:0",
                                   "--state",
                                   kStateDir,
                                   "--modules",
                                   kModulesDir,
                                   "--workers",
                                   std::to_string(workers)};
  // Extra arguments follow the defaults, so a repeated option such as --listen stands after the
  // default one, and the tests count on the later one taking effect.
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change between here and the spawn.
  for (std::string& arg : args) argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 makes on its standard
  // output does not carry the flag and survives the exec.
  ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  ASSERT_EQ(0, posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ));
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to drop its own write end, or the read loop below would never see end of file
  // if the child exits without printing a line.
  close(fds[1]);
  std::string out;
  char c;
  while (out.find('\n') == std::string::npos && read(fds[0], &c, 1) == 1) out += c;
  close(fds[0]);
  ASSERT_GT(out.size(), 8u) << out;
  // Cuts the 7 characters of "login: " in front and the newline at the end, hence the size less 8.
  loginLine_ = out.substr(7, out.size() - 8);
  size_t login = loginLine_.find("/login#code=");
  ASSERT_NE(std::string::npos, login) << out;
  firstCode_ = loginLine_.substr(login + 12);
  tokenFile_ = std::string(kStateDir) + "/token";
  // With several --token-file options the last one is used; the bound i + 1 skips an option that
  // has no value after it.
  for (size_t i = 0; i + 1 < extraArgs.size(); ++i) {
    if (extraArgs[i] == "--token-file") tokenFile_ = extraArgs[i + 1];
  }
  token_ = veldtest::ReadFile(tokenFile_);
  while (!token_.empty() && token_.back() == '\n') token_.pop_back();
  ASSERT_FALSE(token_.empty()) << tokenFile_;
  // A Host can be started again in the other mode, and a path left from a Unix socket run would
  // send TCP requests to the wrong place.
  socketPath_.clear();
  // The path starts at 5 and ends before the colon in front of "/login". For
  // "unix:/run/host-test.sock:/login#code=X", login is 25, so 25 - 6 = 19 characters are taken,
  // the length of "/run/host-test.sock".
  if (loginLine_.compare(0, 5, "unix:") == 0) {
    // "unix:PATH:/login#code=...": requests go to the socket, Host localhost.
    socketPath_ = loginLine_.substr(5, login - 6);
    base_ = "http://localhost";
  } else {
    ASSERT_EQ(0u, out.find("login: http://127.0.0.1:")) << out;
    base_ = loginLine_.substr(0, login);
  }
  // Every worker is up once its pid shows; give them a moment to listen.
  for (int i = 0; i < 200 && static_cast<int>(Workers().size()) < workers; ++i) usleep(10000);
}

int Host::Stop() { return StopProcess(&pid_, SIGTERM); }

// Polls 1000 times at 10 ms, which makes the 10 s limit. A child ended by a signal gives 128 plus
// its number, for example 137 for signal 9. Setting *pid to -1 makes a second call return at once,
// so a reaped pid, which the system may reuse, is not signalled.
int StopProcess(pid_t* pid, int signal) {
  if (*pid <= 0) return -1;
  kill(*pid, signal);
  int status = 0;
  for (int i = 0; i < 1000; ++i) {
    pid_t done = waitpid(*pid, &status, WNOHANG);
    if (done == *pid) {
      *pid = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    usleep(10000);
  }
  kill(*pid, SIGKILL);
  waitpid(*pid, &status, 0);
  *pid = -1;
  return -1;
}

// Unlike Stop this gives the master no chance to clean up. Workers() cannot find the orphaned
// workers afterwards, since it looks them up by pid_.
void Host::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

int Host::Port() const { return atoi(base_.substr(base_.rfind(':') + 1).c_str()); }

// Harmless after Stop or Kill, as both leave pid_ at -1.
Host::~Host() { Stop(); }

std::vector<pid_t> Host::Workers() const { return ChildrenOf(pid_); }

std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> pids;
  std::string children = veldtest::ReadFile("/proc/" + std::to_string(pid) + "/task/" +
                                            std::to_string(pid) + "/children");
  // The kernel separates the pids with spaces and ends the list with one, as in "101 102 "; empty
  // stretches are skipped by the end > pos test.
  size_t pos = 0;
  while (pos < children.size()) {
    size_t end = children.find(' ', pos);
    if (end == std::string::npos) end = children.size();
    if (end > pos) pids.push_back(atoi(children.substr(pos, end - pos).c_str()));
    pos = end + 1;
  }
  return pids;
}

HttpReply Host::Get(const std::string& pathAndQuery,
                    const std::vector<std::string>& headers) const {
  return Transfer(base_ + pathAndQuery, socketPath_, headers, true, [](CURL*) {});
}

HttpReply Host::GetCounted(const std::string& pathAndQuery,
                           const std::vector<std::string>& headers) const {
  return Transfer(base_ + pathAndQuery, socketPath_, headers, false, [](CURL*) {});
}

HttpReply Host::PostForm(const std::string& body, const std::vector<std::string>& headers,
                         const std::string& path) const {
  return Transfer(base_ + path, socketPath_, headers, true, [&body](CURL* curl) {
    // libcurl keeps only the pointer here. The body outlives the transfer because Transfer
    // performs it before returning. The explicit size lets the body contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  });
}

HttpReply Host::PostMultipart(const std::vector<Part>& parts,
                              const std::vector<std::string>& headers,
                              const std::string& path) const {
  // Declared outside the lambda because the transfer runs after the lambda has returned and still
  // reads the parts.
  veldos::CurlMime mime;
  return Transfer(base_ + path, socketPath_, headers, true, [&](CURL* curl) {
    mime.reset(curl_mime_init(curl));
    for (const Part& part : parts) {
      curl_mimepart* field = curl_mime_addpart(mime.get());
      curl_mime_name(field, part.name.c_str());
      if (part.filePath.empty()) {
        curl_mime_data(field, part.value.c_str(), part.value.size());
      } else {
        // This also sets the part's file name to the last component of the path, so a different
        // name has to be set after it.
        curl_mime_filedata(field, part.filePath.c_str());
        if (!part.fileName.empty()) curl_mime_filename(field, part.fileName.c_str());
      }
    }
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime.get());
  });
}

HttpReply Host::PostZeros(const std::vector<Part>& fields, unsigned long long bytes,
                          const std::vector<std::string>& headers) const {
  veldos::CurlMime mime;
  // The file part is given this object's address, so it has to stay alive until Transfer returns.
  veldtest::Zeros zeros{bytes};
  return Transfer(base_ + "/webapi/entry.cgi", socketPath_, headers, true, [&](CURL* curl) {
    mime.reset(curl_mime_init(curl));
    for (const Part& part : fields) {
      curl_mimepart* field = curl_mime_addpart(mime.get());
      curl_mime_name(field, part.name.c_str());
      curl_mime_data(field, part.value.c_str(), part.value.size());
    }
    veldtest::AddZeroFilePart(mime.get(), &zeros);
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime.get());
  });
}

// The caller owns the returned descriptor and has to close it. Follows the same choice as the HTTP
// requests: the Unix socket when there is a path, else the loopback port taken from base_.
int Host::Connect() const {
  int fd;
  int rc;
  if (!socketPath_.empty()) {
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", socketPath_.c_str());
    rc = connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr));
  } else {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(Port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr));
  }
  if (rc != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Gathers the reply between pieces as well as after them, so an early answer or close is noticed
// and stops the sending. A read error counts as closed, just like a regular end.
bool Host::Exchange(const std::vector<std::string>& pieces, std::string* reply, int timeoutMs,
                    int pauseMs) const {
  int fd = Connect();
  if (fd < 0) return false;
  bool closed = false;
  auto readSome = [&](int waitMs) {
    struct pollfd p = {fd, POLLIN, 0};
    // waitMs limits each silence, not the whole call: as long as data keeps coming the loop goes
    // on.
    while (!closed && poll(&p, 1, waitMs) > 0) {
      char buf[4096];
      ssize_t n = read(fd, buf, sizeof(buf));
      if (n <= 0) {
        closed = true;
        break;
      }
      reply->append(buf, static_cast<size_t>(n));
    }
  };
  for (size_t i = 0; i < pieces.size() && !closed; ++i) {
    if (i > 0) readSome(pauseMs);
    // MSG_NOSIGNAL turns a write to a closed connection into an error where SIGPIPE would end the
    // test process. A failed or short send ends the sending only; the reply is still read below.
    if (send(fd, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(pieces[i].size())) {
      break;
    }
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!closed && std::chrono::steady_clock::now() < deadline) readSome(50);
  close(fd);
  return closed;
}

// Runs a second, short-lived copy of the program on the same state directory and token file, so
// Start must have set tokenFile_. A non-zero exit is recorded as a failure but the output is still
// returned.
std::string Host::NewLoginCode() const {
  std::string out;
  EXPECT_EQ(0, veldtest::RunProgram({veldtest::BuildDir() + "/bin/veld-webapid", "--new-login-code",
                                     "--state", kStateDir, "--token-file", tokenFile_},
                                    &out));
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string Host::PageOrigin() const { return "Origin: " + base_; }

HttpReply Host::UseCode(const std::string& code, const std::string& language,
                        const std::vector<std::string>& headers) const {
  std::map<std::string, std::string> fields = {{"code", code}};
  if (!language.empty()) fields["lang"] = language;
  std::vector<std::string> all = headers;
  // The page's own origin is added only when the caller gives no headers; a caller with headers of
  // its own has to include an Origin if it wants one.
  if (all.empty()) all.push_back(PageOrigin());
  return PostForm(Form(fields), all, "/login");
}

std::string Host::LogIn(const std::string& language) const {
  return "Cookie: " + SessionCookie(UseCode(NewLoginCode(), language));
}

// The three routing fields are set after the copy, so they win over entries of the same name in
// params. A failed transfer or a reply that is not JSON comes back as null.
Json::Value Host::Call(const std::string& api, int version, const std::string& method,
                       const std::map<std::string, std::string>& params) const {
  std::map<std::string, std::string> all = params;
  all["api"] = api;
  all["version"] = std::to_string(version);
  all["method"] = method;
  return PostForm(Form(all), {Bearer()}).Json();
}

// Names are escaped as well as values, and the map puts the fields in name order: {"lang": "en",
// "code": "a b"} becomes "code=a%20b&lang=en".
std::string Form(const std::map<std::string, std::string>& params) {
  std::string body;
  for (const auto& param : params) {
    veldos::CurlText name(
        curl_easy_escape(nullptr, param.first.c_str(), static_cast<int>(param.first.size())));
    veldos::CurlText value(
        curl_easy_escape(nullptr, param.second.c_str(), static_cast<int>(param.second.size())));
    if (!body.empty()) body += '&';
    body += std::string(name.get()) + "=" + value.get();
  }
  return body;
}

// Takes the text from the cookie's name up to the next semicolon, so "Set-Cookie: veld_sid=abc;
// Path=/" gives "veld_sid=abc".
std::string SessionCookie(const HttpReply& login) {
  size_t pos = login.headers.find("veld_sid=");
  if (pos == std::string::npos) return "";
  return login.headers.substr(pos, login.headers.find(';', pos) - pos);
}

// The 6 skips "VmHWM:"; atol passes over the blanks that follow and stops before the unit.
long PeakKiB(pid_t pid) {
  std::string status = veldtest::ReadFile("/proc/" + std::to_string(pid) + "/status");
  size_t pos = status.find("VmHWM:");
  return pos == std::string::npos ? -1 : atol(status.c_str() + pos + 6);
}

size_t Entries(const std::string& dir) { return veldos::EntryNames(dir).size(); }

// The deadline is tested before the file, so a timeout of 0 returns false even when the file
// exists.
bool WaitForFile(const std::string& path, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (access(path.c_str(), F_OK) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Looks at the directory before the clock, so even a timeout of 0 makes one real check.
bool WaitForEmpty(const std::string& dir, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Entries(dir) != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void DeviceWithArchiveTest::PlantSlowCollectorAndArchive(const std::string& archive) {
  veldtest::StandinSpec slow;
  slow.sleepSeconds = 30;
  InstallStandin(supportform::logs::kSystemLogCollector, slow);
  veldtest::WriteFile(archive, "archive");
  // A line in the format sha256sum prints: 64 hex digits, two spaces and a name.
  veldtest::WriteFile(archive + ".sha256", std::string(64, 'a') + "  x\n");
}

}  // namespace hosttest
