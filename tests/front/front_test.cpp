// veld-webapid behind the real nginx front over HTTPS: what a browser does,
// what the front refuses before the host sees it, and slow clients and
// FIFOs that must not stop the page.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "file_holder.h"
#include "front_fixture.h"
#include "harness.h"
#include "hex_text.h"
#include "host_fixture.h"
#include "slow_clients.h"

namespace {

using fronttest::RawConnection;
using fronttest::SlowClients;
using hosttest::Form;
using hosttest::HttpReply;
using hosttest::SessionCookie;

const char kMarker[] = "/tmp/echo-reached";
const char kWebDir[] = "/run/front-test-web";

std::string EchoForm() {
  return Form({{"api", "Test.Host"}, {"version", "1"}, {"method", "echo"}, {"marker", kMarker}});
}

class FrontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unlink(kMarker);
    veldtest::RemoveAll(kWebDir);
    veldtest::MakeDirs(kWebDir);
    veldtest::WriteFile(std::string(kWebDir) + "/index.html",
                        "<!doctype html><title>page</title>\n");
    ASSERT_EQ(0, mkfifo((std::string(kWebDir) + "/fifo").c_str(), 0644));
    front_.Start(std::string("unix:") + fronttest::kHostSocket, kWebDir);
    host_.Start(2, front_.HostListenArgs());
    host_.ReachThrough(front_.Base());
  }
  hosttest::Host host_;
  fronttest::Front front_;
};

TEST_F(FrontTest, ABrowserLogsInAndCallsTheApiOverHttps) {
  HttpReply page = host_.Get("/");
  EXPECT_EQ(200, page.status);
  EXPECT_EQ("<!doctype html><title>page</title>\n", page.body);

  // The login page, opened with its code in the query, and the page's
  // exchange of the code for the session.
  const std::string code = host_.NewLoginCode();
  EXPECT_EQ(200, host_.Get("/login?code=" + code).status);
  HttpReply login = host_.UseCode(code);
  EXPECT_EQ(204, login.status) << login.headers;
  std::string cookie = SessionCookie(login);
  ASSERT_FALSE(cookie.empty()) << login.headers;
  for (const char* attribute : {"HttpOnly", "SameSite=Strict", "Secure"}) {
    EXPECT_NE(std::string::npos, login.headers.find(attribute)) << attribute;
  }
  std::string origin = "Origin: " + front_.Base();
  HttpReply call = host_.PostForm(EchoForm(), {"Cookie: " + cookie, origin});
  EXPECT_TRUE(call.Json()["success"].asBool()) << call.body;
  HttpReply foreign =
      host_.PostForm(EchoForm(), {"Cookie: " + cookie, "Origin: https://evil.example"});
  EXPECT_EQ(106, foreign.Json()["error"]["code"].asInt()) << foreign.body;

  // Uploads pass through whole.
  HttpReply upload =
      host_.PostZeros({{"api", "Test.Host"}, {"version", "1"}, {"method", "upload_size"}}, 24 << 20,
                      {host_.Bearer()});
  EXPECT_EQ(24 << 20, upload.Json()["data"]["size"].asInt64()) << upload.body << front_.ErrorLog();

  // The host's socket is for nginx's workers (and root) alone: another user
  // cannot connect (curl's 7). Checked where other users exist.
  if (veldtest::RunProgram(
          {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "true"}) == 0) {
    EXPECT_EQ(7, veldtest::RunProgram({"setpriv", "--reuid=nobody", "--regid=nogroup",
                                       "--clear-groups", "curl", "-s", "--unix-socket",
                                       fronttest::kHostSocket, "http://localhost/"}));
  }

  // The access log (the owner's alone) names paths, never a query string:
  // no login token, no access key.
  std::string accessLog = std::string(fronttest::kFrontStateDir) + "/access.log";
  struct stat st;
  ASSERT_EQ(0, stat(accessLog.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  std::string logged = veldtest::ReadFile(accessLog);
  EXPECT_NE(std::string::npos, logged.find("\"GET /login HTTP/")) << logged;
  EXPECT_NE(std::string::npos, logged.find("\"POST /login HTTP/")) << logged;
  EXPECT_EQ(std::string::npos, logged.find(host_.Token())) << logged;
  EXPECT_EQ(std::string::npos, logged.find(code)) << logged;
  EXPECT_EQ(std::string::npos, logged.find('?')) << logged;
}

// An upload is placed byte for byte, read by the host from the front's own
// file when the front buffers bodies and from the socket when it streams
// them; what a client names in the front's body-file header reaches nobody.
TEST_F(FrontTest, UploadsArePlacedExactlyWhateverTheClientNames) {
  std::string bytes;
  for (unsigned i = 0; i < (1u << 20); ++i) bytes += static_cast<char>((i * 7919u) >> 5);
  bytes += "\r\n--not-the-boundary\r\n";
  veldtest::WriteFile("/tmp/upload.bin", bytes);
  const std::string expected = hosttest::ContentsText(bytes);
  const std::vector<hosttest::Part> parts = {{"api", "Test.Host"},
                                             {"version", "1"},
                                             {"method", "contents"},
                                             {"subject", "hello"},
                                             {"attach", "", "/tmp/upload.bin", "upload.bin"}};
  const std::string bodies = std::string(fronttest::kFrontStateDir) + "/client_body";
  for (const char* buffering : {"on", "off"}) {
    SCOPED_TRACE(std::string("request buffering ") + buffering);
    if (std::string(buffering) == "off") {
      front_.Stop();
      front_.Start(std::string("unix:") + fronttest::kHostSocket, kWebDir,
                   {"--request-buffering", "off"});
    }
    for (const std::string& forged :
         {std::string(), std::string("X-Veld-Body-File: /etc/passwd")}) {
      std::vector<std::string> headers = {host_.Bearer()};
      if (!forged.empty()) headers.push_back(forged);
      Json::Value data = host_.PostMultipart(parts, headers).Json()["data"];
      EXPECT_EQ("hello", data["params"]["subject"].asString()) << forged << front_.ErrorLog();
      EXPECT_EQ("upload.bin", data["params"]["attach"].asString()) << forged;
      EXPECT_TRUE(data["contents"]["attach_tmp"].asString() == expected) << forged;
      // nginx removes its file when it finishes the request, which may be
      // just after the client has the answer.
      EXPECT_TRUE(hosttest::WaitForEmpty(bodies, 3000))
          << "the front's file is gone after the request";
    }
    // Nor does a form or the login page take the header from a client.
    HttpReply form = host_.PostForm(EchoForm(), {host_.Bearer(), "X-Veld-Body-File: /etc/passwd"});
    EXPECT_TRUE(form.Json()["success"].asBool()) << form.body;
  }
}

// Plain HTTP sends the browser on to the configured name, never to the
// client's Host and never with a query; a login address is answered with a
// page that says to use HTTPS, not passed on in the clear.
TEST_F(FrontTest, PlainHttpNeverCarriesALogin) {
  host_.ReachThrough(front_.PlainBase());
  struct Case {
    const char* path;
    std::vector<std::string> headers;
    long status;
    const char* location;  // "" when there must be none
  } cases[] = {
      {"/login?token=x", {}, 403, ""},
      {"/login?token=x", {"Host: evil.example"}, 403, ""},
      {"/", {"Host: evil.example"}, 301, "/"},
      {"/webapi/entry.cgi?api=a&tid=secret", {}, 301, "/webapi/entry.cgi"},
      {"/x%0d%0aSet-Cookie:%20a=b?y", {}, 301, "/x%0d%0aSet-Cookie:%20a=b"},
  };
  for (const Case& c : cases) {
    HttpReply reply = host_.Get(c.path, c.headers);
    EXPECT_EQ(c.status, reply.status) << c.path;
    size_t at = reply.headers.find("Location: ");
    if (*c.location == '\0') {
      EXPECT_EQ(std::string::npos, at) << c.path << reply.headers;
      EXPECT_NE(std::string::npos, reply.body.find("HTTPS")) << reply.body;
      EXPECT_EQ(std::string::npos, reply.body.find("token=")) << reply.body;
    } else {
      EXPECT_EQ(reply.headers.substr(at, reply.headers.find("\r\n", at) - at),
                "Location: " + front_.Base() + c.location)
          << c.path;
    }
    EXPECT_EQ(std::string::npos, reply.headers.find("\r\nSet-Cookie")) << c.path;
  }
}

// Lower-cased, the one value of header `name` in `headers`; "" when absent,
// "(twice)" when sent more than once.
std::string HeaderValue(std::string headers, const std::string& name) {
  for (char& c : headers) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  std::string key = "\n" + name + ": ";
  size_t at = headers.find(key);
  if (at == std::string::npos) return "";
  if (headers.find(key, at + 1) != std::string::npos) return "(twice)";
  at += key.size();
  return headers.substr(at, headers.find('\r', at) - at);
}

// The page, API answers, downloads and the front's own answers all carry
// the headers that keep the page out of frames and other sites' reach; API
// answers and downloads are never stored.
TEST_F(FrontTest, EveryAnswerCarriesTheFramingAndCachingHeaders) {
  const std::string file = "/run/front-test-archive";
  veldtest::WriteFile(file, "archive bytes");
  const std::string call = std::string(hosttest::kEntry) + "?api=Test.Host&version=1&method=";
  struct Case {
    const char* name;
    HttpReply reply;
    bool stored;  // may a browser keep it
  } cases[] = {
      {"the page", host_.Get("/"), true},
      {"a missing file", host_.Get("/missing.js"), true},
      {"an API answer", host_.Get(call + "facts", {host_.Bearer()}), false},
      {"a download", host_.Get(call + "download&path=" + file, {host_.Bearer()}), false},
      {"a call without login", host_.Get(call + "facts"), false},
      {"a login refused", host_.Get("/login?token=wrong"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string policy = HeaderValue(c.reply.headers, "content-security-policy");
    EXPECT_NE(std::string::npos, policy.find("frame-ancestors 'none'")) << c.reply.headers;
    EXPECT_NE(std::string::npos, policy.find("script-src 'self'")) << policy;
    EXPECT_EQ(std::string::npos, policy.find("unsafe-")) << policy;
    EXPECT_EQ("deny", HeaderValue(c.reply.headers, "x-frame-options"));
    EXPECT_EQ("nosniff", HeaderValue(c.reply.headers, "x-content-type-options"));
    EXPECT_EQ("no-referrer", HeaderValue(c.reply.headers, "referrer-policy"));
    EXPECT_EQ(0u, HeaderValue(c.reply.headers, "strict-transport-security").find("max-age="));
    EXPECT_EQ(c.stored ? "" : "no-store", HeaderValue(c.reply.headers, "cache-control"));
  }
  EXPECT_EQ("archive bytes", cases[3].reply.body);
  EXPECT_EQ("attachment; filename=debug.dat",
            HeaderValue(cases[3].reply.headers, "content-disposition"));
  EXPECT_EQ(105, cases[4].reply.Json()["error"]["code"].asInt()) << cases[4].reply.body;

  // The page itself runs under that policy: scripts from files only, no
  // inline script or handler attribute.
  std::string page = veldtest::ReadFile(veldtest::SourceDir() + "/web/index.html");
  ASSERT_FALSE(page.empty());
  for (size_t at = page.find("<script"); at != std::string::npos;
       at = page.find("<script", at + 1)) {
    EXPECT_NE(std::string::npos, page.substr(at, page.find('>', at) - at).find(" src=")) << at;
  }
  EXPECT_FALSE(veldtest::RegexSearch(page, "\\son[a-z]+\\s*=|javascript:|style="));
}

// Whether a TLS handshake with the front succeeds offering only `ciphers`
// (TLS 1.2 names; TLS 1.3 when null) at protocol `version`.
bool Handshakes(int port, int version, const char* ciphers) {
  RawConnection probe(port, false);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, version);
  SSL_CTX_set_max_proto_version(ctx, version);
  bool offered = ciphers == nullptr ||
                 SSL_CTX_set_cipher_list(ctx, (std::string(ciphers) + ":@SECLEVEL=0").c_str()) == 1;
  SSL* ssl = SSL_new(ctx);
  bool ok = offered && probe.Ok() && SSL_set_fd(ssl, probe.Fd()) == 1 && SSL_connect(ssl) == 1;
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return ok;
}

TEST_F(FrontTest, TlsOffersForwardSecrecyWithAuthenticatedEncryptionOnly) {
  struct Case {
    int version;
    const char* ciphers;
    bool accepted;
  } cases[] = {
      {TLS1_3_VERSION, nullptr, true},
      {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", true},
      {TLS1_2_VERSION, "ECDHE-ECDSA-AES256-GCM-SHA384", true},
      {TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305", true},
      {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA", false},
      {TLS1_2_VERSION, "ECDHE-ECDSA-AES256-SHA384", false},
      {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-CCM8", false},
      {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-CCM", false},
      {TLS1_2_VERSION, "ECDHE-ECDSA-CAMELLIA128-SHA256", false},
      {TLS1_2_VERSION, "ECDHE-ECDSA-ARIA128-GCM-SHA256", false},
      {TLS1_1_VERSION, nullptr, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.accepted, Handshakes(front_.HttpsPort(), c.version, c.ciphers))
        << (c.ciphers ? c.ciphers : "default") << " at " << std::hex << c.version;
  }
  // HTTP/0.9 has no head to check: such a request gets no answer at all.
  for (bool tls : {true, false}) {
    RawConnection connection(tls ? front_.HttpsPort() : front_.HttpPort(), tls);
    ASSERT_TRUE(connection.Send("GET /\r\n"));
    bool closed = false;
    EXPECT_EQ("", connection.ReadUntilClosed(5000, &closed)) << (tls ? "HTTPS" : "HTTP");
    EXPECT_TRUE(closed);
  }
}

TEST_F(FrontTest, BadFramingAndOversizedRequestsStopAtTheFront) {
  std::string echo = EchoForm();
  std::string head = "POST /webapi/entry.cgi HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                     host_.Bearer() + "\r\nContent-Type: application/x-www-form-urlencoded\r\n";
  std::string length = "Content-Length: " + std::to_string(echo.size()) + "\r\n";
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  } cases[] = {
      {"two different lengths", head + length + "Content-Length: 3\r\n\r\n" + echo, "400"},
      {"unknown transfer coding", head + "Transfer-Encoding: xchunked\r\n" + length + "\r\n" + echo,
       "501"},
      {"chunked and a length", head + "Transfer-Encoding: chunked\r\n" + length + "\r\n" + echo,
       "400"},
      {"negative length", head + "Content-Length: -5\r\n\r\n" + echo, "400"},
      {"header line over 8 KiB",
       head + "X-Big: " + std::string(9000, 'h') + "\r\n" + length + "\r\n" + echo, "400"},
      {"body over 1 MiB outside /webapi/",
       "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
       "Content-Length: 2000000\r\n\r\n",
       "413"},
  };
  for (const Case& c : cases) {
    RawConnection connection(front_.HttpsPort(), true);
    ASSERT_TRUE(connection.Ok()) << c.name;
    ASSERT_TRUE(connection.Send(c.request)) << c.name;
    bool closed = false;
    std::string answer = connection.ReadUntilClosed(5000, &closed);
    EXPECT_EQ(0u, answer.find(std::string("HTTP/1.1 ") + c.status)) << c.name << ": " << answer;
  }
  EXPECT_FALSE(veldtest::Exists(kMarker)) << "a refused request reached a handler";
  EXPECT_TRUE(host_.Call("Test.Host", 1, "facts")["success"].asBool());
}

// Two host workers; far more slow clients than that, trickling heads and
// bodies, and a FIFO among the page's files. Every authorised call is
// answered while all of them still hold their connections: the front reads
// a logged-in caller's body whole before the host sees the request, answers
// a caller without a login at once without keeping its body, and drops a
// head that is not whole within its time limit.
TEST_F(FrontTest, SlowClientsAndFifosDoNotStopThePage) {
  std::vector<pid_t> workers = host_.Workers();
  SlowClients::Options loggedIn;
  loggedIn.login = host_.Bearer();
  SlowClients heads(front_.HttpsPort(), true, 32, SlowClients::kHeaders, 3000, hosttest::kEntry);
  SlowClients bodies(front_.HttpsPort(), true, 16, SlowClients::kBody, 3000, hosttest::kEntry,
                     loggedIn);
  SlowClients strangers(front_.HttpsPort(), true, 16, SlowClients::kBody, 3000, hosttest::kEntry);
  for (int i = 0; i < 50 && heads.Connected() + bodies.Connected() < 48; ++i) usleep(100000);
  ASSERT_EQ(48, heads.Connected() + bodies.Connected());
  for (int round = 0; round < 3; ++round) {
    usleep(1000000);
    EXPECT_TRUE(host_.Call("Test.Host", 1, "facts")["success"].asBool()) << "round " << round;
    EXPECT_EQ(404, host_.Get("/fifo").status);
    EXPECT_EQ(200, host_.Get("/").status);
  }
  EXPECT_EQ(0, heads.DroppedByServer() + bodies.DroppedByServer())
      << "the calls were answered only after the front dropped slow clients";
  // Strangers get their "no login" within a second or two and are closed.
  // They reconnect and are refused again all the while: stopped, their
  // counts hold still between the two reads.
  strangers.Stop();
  EXPECT_LE(16, strangers.DroppedByServer());
  EXPECT_EQ(strangers.DroppedByServer(), strangers.AnsweredWith("401"));
  // A head that is not whole within 10 s is dropped; slow bodies that keep
  // sending stay, but never reach the host.
  for (int i = 0; i < 150 && heads.DroppedByServer() < 32; ++i) usleep(100000);
  EXPECT_EQ(32, heads.DroppedByServer());
  EXPECT_EQ(0, bodies.DroppedByServer()) << front_.ErrorLog();
  EXPECT_EQ(workers, host_.Workers());
}

// The files open in nginx's workers for request bodies: a body being
// buffered lives in an unlinked temporary file, which only the worker's
// descriptors still show.
int OpenBodyFiles(const fronttest::Front& front) {
  int count = 0;
  for (pid_t worker : front.Workers()) {
    std::string fds = "/proc/" + std::to_string(worker) + "/fd";
    std::string out;
    veldtest::RunProgram(
        {"find", fds, "-lname", std::string(fronttest::kFrontStateDir) + "/client_body/*",
         "-printf", "x"},
        &out);
    count += static_cast<int>(out.size());
  }
  return count;
}

// A body is buffered only for a caller the host knows: without a login the
// front answers "no login" at once, keeps nothing of it (an unlinked
// temporary file would not show in the folder) and soon closes.
TEST_F(FrontTest, BodiesWithoutALoginAreNeverKept) {
  struct Case {
    const char* name;
    std::string login;
    bool kept;
  } cases[] = {
      {"logged in", host_.Bearer() + "\r\n", true},
      {"no login", "", false},
      {"a wrong token", "Authorization: Bearer wrong\r\n", false},
      {"a made-up session", "Cookie: veld_sid=made-up\r\n", false},
  };
  const std::string chunk(1 << 20, 'a');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(front_.HttpsPort(), true);
    ASSERT_TRUE(connection.Ok());
    ASSERT_TRUE(connection.Send(
        "POST /webapi/entry.cgi?api=Test.Host&version=1&method=upload_size HTTP/1.1\r\n"
        "Host: 127.0.0.1\r\n" +
        c.login +
        "Content-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: 1073741824\r\n\r\n"));
    // 32 MiB of the announced 1 GiB, as fast as the front takes it.
    bool sent = true;
    for (int i = 0; i < 32 && sent; ++i) sent = connection.Send(chunk);
    EXPECT_EQ(c.kept ? 1 : 0, OpenBodyFiles(front_));
    bool closed = false;
    std::string answer = connection.ReadUntilClosed(c.kept ? 500 : 5000, &closed);
    if (c.kept) {
      EXPECT_FALSE(closed) << answer;
    } else {
      EXPECT_EQ(0u, answer.find("HTTP/1.1 401")) << answer;
      EXPECT_NE(std::string::npos, answer.find("{\"success\":false,\"error\":{\"code\":105}}"))
          << answer;
      EXPECT_TRUE(closed);
    }
  }
  EXPECT_EQ(0u, hosttest::Entries(std::string(fronttest::kFrontStateDir) + "/client_body"));

  // A browser's upload without a login (HTTP/2, as the fixture's curl
  // speaks) is told at once that it has ended, instead of waiting for
  // room to send the rest.
  HttpReply refused = host_.PostZeros(
      {{"api", "Test.Host"}, {"version", "1"}, {"method", "upload_size"}}, 256 << 20);
  EXPECT_EQ(401, refused.status) << refused.headers;
  EXPECT_EQ(105, refused.Json()["error"]["code"].asInt()) << refused.body;
  EXPECT_NE(std::string::npos, refused.headers.find("HTTP/2")) << refused.headers;
}

// Connections are counted per address and in all, and a crowd that fills
// the pool everybody reaches leaves the logged-in callers their own.
TEST_F(FrontTest, ConnectionLimitsCountAndLeaveTheAdministratorRoom) {
  struct rlimit files;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &files));
  files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &files));
  ASSERT_LE(2048u, files.rlim_cur);
  // Slow bodies at /login hold their connection in the open pool: 300 from
  // one address meet the limit of 256 per address, 5 x 220 from five others
  // the limit of 1024 in all. An address's refusals after its first 33 come
  // at the front's pace, 4 a second, hence the long waits.
  std::vector<std::unique_ptr<SlowClients>> crowds;
  const char* sources[] = {"127.0.0.10", "127.0.0.11", "127.0.0.12", "127.0.0.13", "127.0.0.14"};
  SlowClients::Options one;
  one.source = "127.0.0.9";
  one.bodyLength = 10000;
  crowds.emplace_back(
      new SlowClients(front_.HttpsPort(), true, 300, SlowClients::kBody, 2000, "/login", one));
  for (int i = 0; i < 200 && crowds[0]->AnsweredWith("503") < 44; ++i) usleep(100000);
  EXPECT_LE(44, crowds[0]->AnsweredWith("503")) << "300 from one address";
  crowds.clear();
  for (const char* source : sources) {
    SlowClients::Options from;
    from.source = source;
    from.bodyLength = 10000;
    crowds.emplace_back(
        new SlowClients(front_.HttpsPort(), true, 220, SlowClients::kBody, 2000, "/login", from));
  }
  auto refused = [&] {
    int sum = 0;
    for (const auto& crowd : crowds) sum += crowd->AnsweredWith("503");
    return sum;
  };
  for (int i = 0; i < 300 && refused() < 76; ++i) usleep(100000);
  EXPECT_LE(76, refused()) << "1100 from five addresses";
  // The open pool is full: the page's files wait, the administrator does not.
  EXPECT_EQ(503, host_.Get("/").status);
  EXPECT_TRUE(host_.Call("Test.Host", 1, "facts")["success"].asBool());
  for (const auto& crowd : crowds) crowd->AskToStop();
}

// Callers without a login are refused at a pace: the first few dozen from
// one address at once, the rest held and answered a few a second, so that
// a crowd reconnecting whenever it is refused does not make the front do
// TLS handshakes as fast as it can refuse. A logged-in call from the same
// address, and a refusal for another address, are not held.
TEST_F(FrontTest, RefusalsFromOneAddressArePacedAndLoginsAreNot) {
  const char crowdSource[] = "127.0.0.40";
  const int crowd = 48, atOnce = 33, perSecond = 4;
  const std::string call = std::string("GET ") + hosttest::kEntry +
                           "?api=Test.Host&version=1&method=facts HTTP/1.1\r\n"
                           "Host: 127.0.0.1\r\n";
  std::vector<std::unique_ptr<RawConnection>> strangers;
  for (int i = 0; i < crowd; ++i) {
    strangers.emplace_back(new RawConnection(front_.HttpsPort(), true, crowdSource));
    ASSERT_TRUE(strangers.back()->Ok());
  }
  auto start = std::chrono::steady_clock::now();
  for (const auto& stranger : strangers) ASSERT_TRUE(stranger->Send(call + "\r\n"));
  std::vector<std::string> answers(crowd);
  auto collect = [&] {
    int answered = 0;
    for (int i = 0; i < crowd; ++i) {
      bool closed = false;
      answers[i] += strangers[i]->ReadUntilClosed(1, &closed);
      if (closed || !answers[i].empty()) ++answered;
    }
    return answered;
  };
  auto paced = [&] {
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return atOnce + static_cast<int>(perSecond * seconds) + 2;
  };
  usleep(500000);
  int answered = collect();
  EXPECT_LE(answered, paced()) << "refusals came faster than their pace";
  EXPECT_LT(answered, crowd) << "no refusal was held";

  // While they are held: the same address logged in, another one without.
  // Both go at once, so that on a busy machine the two calls together take
  // no longer than the slower one while the crowd's few seconds of hold run.
  RawConnection administrator(front_.HttpsPort(), true, crowdSource);
  RawConnection other(front_.HttpsPort(), true, "127.0.0.41");
  ASSERT_TRUE(administrator.Send(call + host_.Bearer() + "\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(other.Send(call + "\r\n"));
  bool closed = false;
  std::string answer = administrator.ReadUntilClosed(10000, &closed);
  EXPECT_NE(std::string::npos, answer.find("\"success\":true")) << answer;
  EXPECT_EQ(0u, other.ReadUntilClosed(10000, &closed).find("HTTP/1.1 401"));
  EXPECT_LT(collect(), crowd) << "the crowd's refusals were no longer held";

  // Every held caller gets its refusal in the end, the same as at once.
  for (int i = 0; i < 200 && collect() < crowd; ++i) usleep(100000);
  for (int i = 0; i < crowd; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(0u, answers[i].find("HTTP/1.1 401")) << answers[i];
    EXPECT_NE(std::string::npos, answers[i].find("{\"success\":false,\"error\":{\"code\":105}}"));
  }
}

// A download is the file the handler opened and checked, whatever takes its
// name before the answer goes out; and nginx takes the whole answer off the
// host (into a temporary file) however slowly the browser reads, so readers
// that read nothing hold no host worker.
TEST_F(FrontTest, DownloadsServeTheCheckedFileAndSlowReadersHoldNoWorker) {
  const std::string archive = "/run/front-test-archive";
  const std::string planted = "/run/front-test-planted";
  veldtest::WriteFile(archive, "the checked archive");
  veldtest::WriteFile(planted, "a planted file");
  const std::string call =
      std::string(hosttest::kEntry) + "?api=Test.Host&version=1&method=download&path=" + archive;
  HttpReply swapped = host_.Get(call + "&swap_in=" + planted, {host_.Bearer()});
  EXPECT_EQ("the checked archive", swapped.body);
  EXPECT_EQ("a planted file", veldtest::ReadFile(archive)) << "the swap did not happen";
  // A link put in its place is not followed either: the open file is sent.
  veldtest::WriteFile(archive, "the checked archive");
  ASSERT_EQ(0, symlink("/etc/passwd", planted.c_str()));
  swapped = host_.Get(call + "&swap_in=" + planted, {host_.Bearer()});
  EXPECT_EQ("the checked archive", swapped.body);

  // Three readers that read nothing of 64 MiB answers, two host workers.
  {
    veldtest::FileHolder big(fopen(archive.c_str(), "w"));
    ASSERT_EQ(0, ftruncate(fileno(big.get()), 64 << 20));
  }
  std::vector<std::unique_ptr<RawConnection>> stalled;
  for (int i = 0; i < 3; ++i) {
    stalled.emplace_back(new RawConnection(front_.HttpsPort(), true));
    ASSERT_TRUE(stalled.back()->Send("GET " + call + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                     host_.Bearer() + "\r\n\r\n"));
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(host_.Call("Test.Host", 1, "facts")["success"].asBool()) << i;
  }
  // ... answered while all three still wait (not once the front gave up on
  // them).
  for (const auto& reader : stalled) {
    bool closed = false;
    reader->ReadUntilClosed(10, &closed);
    EXPECT_FALSE(closed);
  }
  HttpReply whole = host_.GetCounted(call, {host_.Bearer()});
  EXPECT_EQ(64ull << 20, whole.bodyBytes);
}

}  // namespace
