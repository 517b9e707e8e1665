// veld-webapid behind the real nginx front over HTTPS: what a browser does,
// what the front refuses before the host sees it, and slow clients and
// FIFOs that must not stop the page.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "front_fixture.h"
#include "harness.h"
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

  HttpReply login = host_.Get("/login?token=" + host_.Token());
  EXPECT_EQ(302, login.status) << login.headers;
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
  EXPECT_EQ(24 << 20, upload.Json()["data"]["size"].asInt64()) << upload.body;

  // The host's socket is for nginx's workers (and root) alone: another user
  // cannot connect (curl's 7). Checked where other users exist.
  if (veldtest::RunProgram(
          {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "true"}) == 0) {
    EXPECT_EQ(7, veldtest::RunProgram({"setpriv", "--reuid=nobody", "--regid=nogroup",
                                       "--clear-groups", "curl", "-s", "--unix-socket",
                                       fronttest::kHostSocket, "http://localhost/"}));
  }

  // Plain HTTP only sends the browser on.
  host_.ReachThrough(front_.PlainBase());
  HttpReply redirect = host_.Get("/login?token=x");
  EXPECT_EQ(301, redirect.status);
  EXPECT_NE(std::string::npos,
            redirect.headers.find("Location: " + front_.Base() + "/login?token=x\r\n"))
      << redirect.headers;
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
// heads and bodies whole before the host sees a request, and drops a head
// that is not whole within its time limit.
TEST_F(FrontTest, SlowClientsAndFifosDoNotStopThePage) {
  std::vector<pid_t> workers = host_.Workers();
  SlowClients heads(front_.HttpsPort(), true, 32, SlowClients::kHeaders, 3000, "/webapi/entry.cgi");
  SlowClients bodies(front_.HttpsPort(), true, 16, SlowClients::kBody, 3000, "/webapi/entry.cgi");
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
  // A head that is not whole within 10 s is dropped; slow bodies that keep
  // sending stay, but never reach the host.
  for (int i = 0; i < 150 && heads.DroppedByServer() < 32; ++i) usleep(100000);
  EXPECT_EQ(32, heads.DroppedByServer());
  EXPECT_EQ(0, bodies.DroppedByServer()) << front_.ErrorLog();
  EXPECT_EQ(workers, host_.Workers());
}

}  // namespace
