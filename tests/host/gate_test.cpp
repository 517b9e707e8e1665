// What every connection passes before a handler: a deadline for the whole
// request head, a minimum body rate, one reading of its framing, and a
// Host that names this server.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "host_fixture.h"

namespace {

// Sends hand-built requests to a live host with two workers and checks status, timing and whether
// the connection is closed. FactsPost builds a valid call that a case then spoils in one respect,
// and Status and Body take the reply apart. The timing tests send pieces with pauses between them,
// or a head that stops halfway, and most then check that the host still serves others or gives up
// early enough. This constant is both the host's option and the base of the waits, so the two move
// together.
const int kDeadlineSeconds = 2;

class HostGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.Start(
        2, {"--server-name", "nas.example", "--head-deadline", std::to_string(kDeadlineSeconds)});
    // The port is known only once the host has started. A test that restarts the host has to set
    // this again before it relies on FactsPost's default Host.
    hostHeader_ = "127.0.0.1:" + std::to_string(host_.Port());
  }
  // A POST of the facts call; `host` "" for this host's own, "-" for none.
  std::string FactsPost(const std::vector<std::string>& headers, const std::string& host = "",
                        const std::string& body = FactsForm(), bool length = true) const {
    // Extra headers are added after the built-in ones, so a Content-Length or Host among them
    // becomes a second one. To replace the built-in line, pass `length` false or `host` "-". The
    // computed length counts `body` as given, including any chunk framing in it.
    std::string request = "POST /webapi/entry.cgi HTTP/1.1\r\n";
    if (host != "-") request += "Host: " + (host.empty() ? hostHeader_ : host) + "\r\n";
    request += host_.Bearer() + "\r\nContent-Type: application/x-www-form-urlencoded\r\n";
    if (length) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    for (const std::string& header : headers) request += header + "\r\n";
    return request + "\r\n" + body;
  }
  // It must be static, because FactsPost uses it in a default argument, where no object is
  // available.
  static std::string FactsForm() {
    return hosttest::Form({{"api", "Test.Host"}, {"version", "1"}, {"method", "facts"}});
  }
  hosttest::Host host_;
  std::string hostHeader_;
};

// A reply that is empty or does not start as HTTP/1.1 gives 0, which no expected status equals, so
// a connection dropped without an answer cannot pass for one. "HTTP/1.1 408 ..." gives 408.
int Status(const std::string& reply) {
  return reply.compare(0, 9, "HTTP/1.1 ") == 0 ? atoi(reply.c_str() + 9) : 0;
}

Json::Value Body(const std::string& reply) {
  size_t start = reply.find("\r\n\r\n");
  return start == std::string::npos ? Json::Value() : veldtest::ParseJson(reply.substr(start + 4));
}

TEST_F(HostGateTest, FramingAndHostAreReadOneWayOnly) {
  const std::string form = FactsForm();
  const std::string length = "Content-Length: " + std::to_string(form.size());
  // One chunk and the closing empty chunk. The size is written in hexadecimal: a form of 36 bytes
  // is announced as 24.
  const std::string chunked = [&form] {
    char size[16];
    snprintf(size, sizeof(size), "%zx", form.size());
    return std::string(size) + "\r\n" + form + "\r\n0\r\n\r\n";
  }();
  const std::string origin = "Origin: http://" + hostHeader_;
  // Some rows differ by one detail on purpose. A repeated equal length passes but a differing one
  // gets 400; localhost is accepted as the only Host but not as a second one; a foreign Host gets
  // 421 even when its Origin agrees with it. The 20-digit length is larger than an unsigned 64-bit
  // number can hold.
  struct Case {
    const char* name;
    std::string request;
    int status;
    int code;  // the framework's error code in a 200 answer, 0 for success
  } cases[] = {
      {"one length", FactsPost({}), 200, 0},
      {"the same length twice", FactsPost({length}), 200, 0},
      {"two different lengths", FactsPost({"Content-Length: 3"}), 400, 0},
      {"a list of different lengths", FactsPost({"Content-Length: 3, 4"}, "", form, false), 400, 0},
      {"a negative length", FactsPost({"Content-Length: -5"}, "", "", false), 400, 0},
      {"a length with garbage", FactsPost({"Content-Length: 12abc"}, "", form, false), 400, 0},
      {"a length past any file",
       FactsPost({"Content-Length: 99999999999999999999"}, "", form, false), 400, 0},
      {"chunked", FactsPost({"Transfer-Encoding: chunked"}, "", chunked, false), 200, 0},
      {"xchunked with a length", FactsPost({"Transfer-Encoding: xchunked"}), 400, 0},
      {"chunked beside a length", FactsPost({"Transfer-Encoding: chunked"}, "", chunked), 400, 0},
      {"a folded header line", FactsPost({"X-Note: one", " two"}), 400, 0},
      {"a blank before the colon", FactsPost({"X-Note : one"}), 400, 0},
      {"a bare carriage return", FactsPost({"X-Note: one\rX-Other: two"}), 400, 0},
      {"no Host", FactsPost({}, "-"), 400, 0},
      {"two Hosts", FactsPost({"Host: localhost"}), 400, 0},
      {"a foreign Host", FactsPost({}, "evil.example"), 421, 0},
      {"a foreign Host with its own Origin",
       FactsPost({"Origin: http://evil.example"}, "evil.example"), 421, 0},
      {"a name that only starts like the server's", FactsPost({}, "nas.example.evil"), 421, 0},
      {"localhost in capitals", FactsPost({}, "LOCALHOST:8080"), 200, 0},
      {"an IPv6 literal", FactsPost({}, "[::1]:5000"), 200, 0},
      {"the server name", FactsPost({}, "nas.example"), 200, 0},
      {"this host's Origin", FactsPost({origin}), 200, 0},
      {"its https Origin", FactsPost({"Origin: https://" + hostHeader_}), 200, 0},
      {"a second, foreign Origin", FactsPost({origin, "Origin: http://evil.example"}), 200, 106},
      {"a body on a route that takes none",
       "GET /login HTTP/1.1\r\nHost: " + hostHeader_ + "\r\nContent-Length: 3\r\n\r\nabc", 413, 0},
  };
  for (const Case& c : cases) {
    std::string reply;
    // The wait of 1500 ms is shorter than the 2-second head deadline, so a connection that is
    // closed only when that deadline runs out counts as left open.
    EXPECT_TRUE(host_.Exchange({c.request}, &reply, 1500)) << c.name << ": left open";
    EXPECT_EQ(c.status, Status(reply)) << c.name << ": " << reply;
    if (c.status == 200) {
      Json::Value body = Body(reply);
      EXPECT_EQ(c.code == 0, body["success"].asBool()) << c.name << ": " << reply;
      // A successful answer without an error member reads as 0 here, which is why 0 can stand for
      // success in the table.
      EXPECT_EQ(c.code, body["error"]["code"].asInt()) << c.name << ": " << reply;
    }
  }
  // SetUp asked for two workers, and after the whole table, bad framing included, there must still
  // be two.
  EXPECT_EQ(2u, host_.Workers().size());
}

TEST_F(HostGateTest, SlowHeadsDoNotStopTheWorkers) {
  struct Case {
    const char* name;
    int deadlineSeconds;
    int slowClients;  // for 2 workers, each coming back when dropped
    int withinMs;     // the authorised call's answer
  } cases[] = {
      {"as many as workers", kDeadlineSeconds, 2, (kDeadlineSeconds + 1) * 1000},
      // While others wait for a worker, a head gets a moment, not the
      // whole deadline.
      {"more than workers", 10, 5, 5000},
  };
  for (const Case& c : cases) {
    host_.Stop();
    // The host from SetUp is replaced so that each case runs under its own deadline.
    host_.Start(2, {"--head-deadline", std::to_string(c.deadlineSeconds)});
    std::atomic<bool> stop(false);
    std::atomic<int> timedOut(0);
    std::vector<std::thread> slow;
    for (int i = 0; i < c.slowClients; ++i) {
      slow.emplace_back([&] {
        while (!stop) {
          std::string reply;
          std::vector<std::string> lines = {"GET / HTTP/1.1\r\n"};
          // The head never gets its blank line. With 200 ms between lines it trickles for about 8
          // seconds: past the 2-second deadline of the first case but short of the 10 seconds of
          // the second, where a 408 therefore has to come from the shortened time.
          for (int n = 0; n < 40; ++n) lines.push_back("X-Slow: " + std::to_string(n) + "\r\n");
          host_.Exchange(lines, &reply, 0, 200);
          if (Status(reply) == 408) ++timedOut;
        }
      });
    }
    // Half a second lets the slow clients take the workers first; without it the timed call could
    // slip in ahead of them.
    usleep(500000);
    auto start = std::chrono::steady_clock::now();
    Json::Value reply = host_.Call("VELD.Core.SupportForm.Service", 1, "get");
    long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start)
                                    .count());
    stop = true;
    // The threads use stop and timedOut by reference, so they must end before this round's
    // variables do. Each looks at stop only between exchanges, so joining may take as long as one
    // exchange. The count is final only after this.
    for (std::thread& thread : slow) thread.join();
    // An answer from the framework is enough here, whether the call itself succeeded or not; only
    // the time it took is judged.
    EXPECT_TRUE(reply.isMember("success")) << c.name << ": " << reply;
    EXPECT_LE(ms, c.withinMs) << c.name;
    EXPECT_GE(timedOut.load(), 2) << c.name << ": the trickling heads were cut off with 408";
  }
}

TEST_F(HostGateTest, AHeadCutShortByTheClientIsDroppedAtOnce) {
  int fd = host_.Connect();
  ASSERT_GE(fd, 0);
  std::string part = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  ASSERT_EQ(static_cast<ssize_t>(part.size()), send(fd, part.data(), part.size(), MSG_NOSIGNAL));
  // This closes the sending side only: the host sees the end of input in the middle of the head,
  // while the test can still read whatever comes back.
  shutdown(fd, SHUT_WR);
  struct pollfd p = {fd, POLLIN, 0};
  char c;
  // Well before the deadline: the worker does not wait for the rest.
  EXPECT_EQ(1, poll(&p, 1, kDeadlineSeconds * 1000 / 2));
  // End of file gives 0 and a reset gives -1, and both pass. A single byte of an answer would give
  // 1 and fail.
  EXPECT_GE(0, read(fd, &c, 1)) << "closed (or reset) without an answer";
  close(fd);
}

TEST_F(HostGateTest, ABodyBelowTheMinimumRateIsCutOff) {
  std::string boundary = "xyz";
  std::string start =
      "--" + boundary + "\r\nContent-Disposition: form-data; name=\"api\"\r\n\r\nTest.Host\r\n--" +
      boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f.bin\"\r\n\r\n";
  // The whole head travels in the first piece, together with the start of a file part, so the head
  // deadline plays no role and the slow bytes that follow are file content.
  std::vector<std::string> pieces = {"POST /webapi/entry.cgi HTTP/1.1\r\nHost: " + hostHeader_ +
                                     "\r\n" + host_.Bearer() +
                                     "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                                     "\r\nContent-Length: 100000\r\n\r\n" + start};
  // Twenty bytes every 200 ms for 50 pieces make 1000 bytes in about 10 seconds, far from the
  // announced 100000, so the request can only end by being cut off.
  for (int i = 0; i < 50; ++i) pieces.push_back(std::string(20, 'z'));
  std::string reply;
  EXPECT_TRUE(host_.Exchange(pieces, &reply, 1000, 200)) << "still reading a 100 B/s body";
  EXPECT_EQ(408, Status(reply)) << reply;
  // The worker that dropped the slow body, or another in its place, must be ready for ordinary
  // calls again.
  EXPECT_TRUE(host_.Call("Test.Host", 1, "facts")["success"].asBool());
  EXPECT_EQ(0u, hosttest::Entries(std::string(hosttest::kStateDir) + "/uploads"))
      << "the partial upload is removed";
}

}  // namespace
