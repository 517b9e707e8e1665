// Bodies the front read whole into a file of its own and names in
// X-Veld-Body-File instead of passing the bytes: read exactly as the same
// body over the socket, and refused for any file the front did not write.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hex_text.h"
#include "host_fixture.h"

namespace {

using hosttest::HttpReply;

// Starts a real host on a Unix socket, plays the front towards it and judges the JSON it answers.
// The first test sends one body both ways, as bytes through Send and as a file through SendAsFile,
// and Comparable strips what may differ before the two answers are matched. The other two tests
// check refusals by error code and look for kMarker to learn whether the handler ran. SetUp wipes
// kTestDir, so neither body files nor the marker carry over from one test to the next.
const char kTestDir[] = "/run/host-body-test";
const char kSocket[] = "/run/host-body-test/webapid.sock";
const char kFrontDir[] = "/run/host-body-test/front";
const char kBodyDir[] = "/run/host-body-test/front/client_body";
const char kMarker[] = "/run/host-body-test/handler-reached";
// The marker path in this query repeats kMarker by hand. If the two drift apart, the checks that
// kMarker does not exist pass whatever the host does.
const char kContents[] =
    "/webapi/entry.cgi?api=Test.Host&version=1&method=contents&marker=/run/host-body-test/"
    "handler-reached";

// The answer's JSON, without what differs between two requests of the
// same body: the stored files' random paths and the worker's own facts.
Json::Value Comparable(const std::string& reply) {
  HttpReply parsed;
  size_t body = reply.find("\r\n\r\n");
  parsed.body = body == std::string::npos ? reply : reply.substr(body + 4);
  Json::Value answer = parsed.Json();
  Json::Value& data = answer["data"];
  // When data is not an object there is nothing to trim, and an error code stays in the answer to
  // be compared.
  if (data.isObject()) {
    for (const char* fact : {"pid", "euid", "egid", "cwd", "hwm_kib"}) data.removeMember(fact);
    // Only params and texts are masked. The contents member keeps its values, so a difference in
    // the stored bytes still shows. A kind the answer lacks reads as null, which has no member
    // names, and the inner loop does nothing.
    for (const char* kind : {"params", "texts"}) {
      for (const std::string& name : data[kind].getMemberNames()) {
        // A name must be longer than the suffix: attach_tmp is masked, a field called just _tmp is
        // not. The value is replaced and the member kept, so a stored file present on one side
        // only still makes the answers differ.
        if (name.size() > 4 && name.compare(name.size() - 4, 4, "_tmp") == 0) {
          data[kind][name] = "(stored)";
        }
      }
    }
  }
  return answer;
}

class HostBodyFileTest : public ::testing::Test {
 protected:
  // The order matters: the old tree goes first, then the body folder is made, and only then is the
  // host started with that folder as an option. Clearing the log keeps a line from an earlier test
  // from satisfying a later Wait.
  void SetUp() override {
    veldtest::RemoveAll(kTestDir);
    veldtest::MakeDirs(kBodyDir);
    veldtest::Syslog().Clear();
    host_.Start(2, {"--listen", std::string("unix:") + kSocket, "--front-body-dir", kBodyDir});
  }

  // A POST head to `path` as the front passes it on, with `extra` lines.
  std::string Head(const std::string& path, const std::string& contentType, size_t length,
                   const std::string& extra = "") const {
    // `length` is what the head announces, whether or not bytes follow on the socket. Each line in
    // `extra` must bring its own line end, because the last CRLF here is the blank line that
    // closes the head.
    return "POST " + path + " HTTP/1.1\r\nHost: localhost\r\n" + host_.Bearer() +
           "\r\nContent-Type: " + contentType + "\r\nContent-Length: " + std::to_string(length) +
           "\r\n" + extra + "\r\n";
  }
  std::string Send(const std::string& request) const {
    std::string reply;
    // A connection still open after the wait is reported here as a failure, but the reply read so
    // far is returned all the same, so the caller's own checks still run.
    EXPECT_TRUE(host_.Exchange({request}, &reply, 10000)) << "the host kept the connection open";
    return reply;
  }
  // The answer to `body` passed as a file of the front's at `file`.
  std::string SendAsFile(const std::string& path, const std::string& contentType,
                         const std::string& body, const std::string& file) const {
    // The file must be complete before the head that names it goes out. No body bytes follow on
    // the socket; Content-Length gives the size of the file instead.
    veldtest::WriteFile(file, body);
    return Send(Head(path, contentType, body.size(), "X-Veld-Body-File: " + file + "\r\n"));
  }

  hosttest::Host host_;
};

TEST_F(HostBodyFileTest, AFrontsBodyFileIsReadAsTheSameBodyOverTheSocket) {
  // The explicit length is needed because a NUL is the second byte and would end a plain C string
  // there. The content teases the parser for boundary XyZ: --XyQ and --Xy follow a CRLF but are
  // not the delimiter, and --XyZ follows only a lone carriage return.
  const std::string binary = std::string("a\0b\r\n--XyQ\r\n--Xy\r--XyZ-no-break\n\xff\xfe", 32);
  struct Case {
    const char* what;
    std::string contentType;
    std::string body;
  };
  // The CRLF after the content belongs to the next delimiter, not to the content, so parts can be
  // joined end to end and closed with --XyZ--. The boundary is fixed here and must match the one
  // in each multipart content type below.
  auto part = [](const std::string& head, const std::string& content) {
    return "--XyZ\r\n" + head + "\r\n\r\n" + content + "\r\n";
  };
  const std::string fields = part("Content-Disposition: form-data; name=\"subject\"", "hello") +
                             part("Content-Disposition: form-data; name=\"n\"", "42");
  const std::string file =
      part("Content-Disposition: form-data; name=\"attach\"; filename=\"r.bin\"", binary);
  const std::string big(3 << 20, 'z');
  // The front's file is searched 16 MiB at a time: a delimiter and a part
  // of one across the end of the first stretch.
  const std::string acrossEnd((16 << 20) - 3, 'w');  // the delimiter starts 3 bytes before
  // The six replaced bytes keep the size unchanged. Counted from the start of the content, CR, LF
  // and one dash fall before the 16 MiB mark and "-Xy" after it; the next byte is w, not Z, so
  // this must stay content.
  std::string nearlyAcross((16 << 20) + 100, 'w');
  nearlyAcross.replace((16 << 20) - 3, 6, "\r\n--Xy");
  // A case needs no expected answer of its own: the socket's answer is the expectation. Malformed
  // bodies therefore belong here as much as valid ones, since they must be treated alike on both
  // ways in.
  const std::vector<Case> cases = {
      {"text and a binary file", "multipart/form-data; boundary=XyZ",
       fields + file + "--XyZ--\r\n"},
      {"preamble and epilogue", "multipart/form-data; boundary=XyZ",
       "ignored\r\n" + file + fields + "--XyZ--\r\nafter the end"},
      {"quoted boundary, empty file, typed file", "multipart/form-data; boundary=\"XyZ\"",
       part("Content-Disposition: form-data; name=\"empty\"; filename=\"e.txt\"", "") +
           part("content-disposition: form-data; name=\"typed\"; filename=\"t.txt\"\r\n"
                "Content-Type: text/plain",
                "typed") +
           "--XyZ--\r\n"},
      {"a large file", "multipart/form-data; boundary=XyZ",
       part("Content-Disposition: form-data; name=\"big\"; filename=\"big.log\"", big) +
           "--XyZ--\r\n"},
      {"a delimiter across two search stretches", "multipart/form-data; boundary=XyZ",
       part("Content-Disposition: form-data; name=\"across\"; filename=\"a.log\"", acrossEnd) +
           "--XyZ--\r\n"},
      {"a near-delimiter across two search stretches", "multipart/form-data; boundary=XyZ",
       part("Content-Disposition: form-data; name=\"near\"; filename=\"n.log\"", nearlyAcross) +
           fields + "--XyZ--\r\n"},
      {"no closing boundary", "multipart/form-data; boundary=XyZ", fields + file},
      {"part heads of other kinds", "multipart/form-data; boundary=XyZ",
       part("X-Other: 1", "x") + part("Content-Disposition: attachment; name=\"a\"", "y") +
           part("Content-Disposition: form-data; name=\"u\"; filename=\"u.txt\"; "
                "filename*=UTF-8''u%C3%A4.txt",
                "u") +
           part("Content-Disposition: form-data; name=\"v\"; filename*=UTF-8''v.txt", "v") +
           fields + "--XyZ--\r\n"},
      {"junk after a boundary", "multipart/form-data; boundary=XyZ",
       fields + "--XyZjunk\r\n--XyZ--\r\n"},
      {"a file under a name the host keeps", "multipart/form-data; boundary=XyZ",
       part("Content-Disposition: form-data; name=\"api\"; filename=\"a\"", "x") + "--XyZ--\r\n"},
      {"no boundary", "multipart/form-data", fields + "--XyZ--\r\n"},
      {"a form", "application/x-www-form-urlencoded", "subject=hello+there&n=42"},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string overSocket = Send(Head(kContents, c.contentType, c.body.size()) + c.body);
    // The counter gives every case a file name of its own, so no case reads or overwrites the file
    // of another.
    std::string fromFile = SendAsFile(kContents, c.contentType, c.body,
                                      std::string(kBodyDir) + "/000000000" + std::to_string(++n));
    Json::Value expected = Comparable(overSocket);
    EXPECT_FALSE(expected.isNull()) << c.what << ": " << overSocket.substr(0, 300);
    EXPECT_EQ(expected, Comparable(fromFile)) << c.what;
  }
  // The stored file holds the part's exact bytes, taken from the front's file.
  Json::Value data =
      Comparable(SendAsFile(kContents, "multipart/form-data; boundary=XyZ", file + "--XyZ--\r\n",
                            std::string(kBodyDir) + "/x"))["data"];
  // The comparison above would miss a mistake common to both ways, so here the stored bytes are
  // held against the source itself.
  EXPECT_EQ(hosttest::HexText(binary), data["contents"]["attach_tmp"].asString()) << data;
  EXPECT_EQ("r.bin", data["params"]["attach"].asString());
  // By now every request has been answered, and none of the uploads stored for them may be left
  // behind.
  EXPECT_EQ(0u, hosttest::Entries(std::string(hosttest::kStateDir) + "/uploads"));
}

TEST_F(HostBodyFileTest, OnlyTheFrontsOwnFilesInItsBodyFolderAreRead) {
  const std::string body = "subject=secret";
  const std::string outside = std::string(kFrontDir) + "/outside";
  // This file holds the same 14 bytes the requests announce, so a path that leads to it cannot be
  // refused for its length.
  veldtest::WriteFile(outside, body);
  const std::string in = kBodyDir;
  ASSERT_EQ(0, symlink(outside.c_str(), (in + "/link").c_str()));
  ASSERT_EQ(0, symlink(kFrontDir, (in + "/up").c_str()));
  // Nothing ever writes to this FIFO. A plain blocking open for reading would wait for a writer,
  // and Send would report the connection as left open.
  ASSERT_EQ(0, mkfifo((in + "/fifo").c_str(), 0600));
  ASSERT_EQ(0, mkdir((in + "/dir").c_str(), 0700));
  veldtest::WriteFile(in + "/twice", body);
  ASSERT_EQ(0, link((in + "/twice").c_str(), (in + "/twice2").c_str()));
  // One byte is cut off: 13 bytes on disk against an announced Content-Length of 14.
  veldtest::WriteFile(in + "/short", body.substr(1));
  veldtest::WriteFile(in + "/strangers", body);
  // Giving a file away normally takes root. The result decides whether the owner case joins the
  // list, so that an ordinary user can still run the rest.
  bool chowned = chown((in + "/strangers").c_str(), 65534, 65534) == 0;
  veldtest::WriteFile(in + "/good", body);

  const std::string form = "application/x-www-form-urlencoded";
  // Several of these paths lead to existing files of the right size, /./good even to the
  // acceptable one, so the form of the path alone has to be enough for a refusal.
  std::vector<std::pair<std::string, std::string>> refused = {
      {"/etc/passwd", "outside the folder"},
      {outside, "beside the folder"},
      {in + "/../outside", "out by .."},
      {in + "/./good", "a dot on the way"},
      {in + "/link", "a link to a file outside"},
      {in + "/up/outside", "through a linked folder"},
      {in + "/fifo", "a FIFO"},
      {in + "/dir", "a folder"},
      {in + "/twice", "a file with a second link"},
      {in + "/short", "a file shorter than announced"},
      {in + "/missing", "no file"},
      {"client_body/good", "a relative name"},
  };
  if (chowned) refused.push_back({in + "/strangers", "another user's file"});
  for (const auto& file : refused) {
    std::string reply =
        Send(Head(kContents, form, body.size(), "X-Veld-Body-File: " + file.first + "\r\n"));
    EXPECT_EQ(106, Comparable(reply)["error"]["code"].asInt()) << file.second << ": " << reply;
    // The marker is not removed between cases: once one request reaches the handler, the later
    // cases fail here too, and the first one reported is the one to look at.
    EXPECT_FALSE(veldtest::Exists(kMarker)) << file.second << ": the handler was reached";
  }
  if (!chowned) fprintf(stderr, "note: cannot chown here; the owner case was not run\n");
  // Two names for one body are refused as well.
  std::string twice =
      Send(Head(kContents, form, body.size(),
                "X-Veld-Body-File: " + in + "/good\r\nX-Veld-Body-File: " + in + "/good\r\n"));
  EXPECT_EQ(106, Comparable(twice)["error"]["code"].asInt()) << twice;
  // The log line may arrive after the reply, hence the wait. It gives the reason, which the shared
  // code 106 does not.
  EXPECT_TRUE(veldtest::Syslog().Wait(
      "veld-webapid: refused the front's body file " + in + "/fifo: not a plain file", 5000))
      << veldtest::Syslog().Dump();
  // The front's own file in its folder is read.
  Json::Value good =
      Comparable(Send(Head(kContents, form, body.size(), "X-Veld-Body-File: " + in + "/good\r\n")));
  // This is the control for the refusals: the same head and length with an acceptable file
  // succeed. It comes last because a request that reaches the handler may leave the marker the
  // loop checks for.
  EXPECT_EQ("secret", good["data"]["params"]["subject"].asString()) << good;
}

TEST_F(HostBodyFileTest, AClientNamingABodyFileDirectIsRefused) {
  // SetUp has already started a host with a front's folder, which has to go before one without it
  // can take its place.
  host_.Stop();
  host_.Start(1);  // direct mode: TCP, no front
  const std::string body = "subject=hello";
  veldtest::WriteFile(std::string(kBodyDir) + "/good", body);
  // The body is sent in full as well and matches its Content-Length, so the extra header is the
  // only thing that sets this request apart from an ordinary one.
  std::string reply = Send(Head(kContents, "application/x-www-form-urlencoded", body.size(),
                                "X-Veld-Body-File: " + std::string(kBodyDir) + "/good\r\n") +
                           body);
  EXPECT_EQ(106, Comparable(reply)["error"]["code"].asInt()) << reply;
  EXPECT_FALSE(veldtest::Exists(kMarker));
}

}  // namespace
