// Requests, responses, form encoding and downloads, in this process.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "file_holder.h"
#include "harness.h"

namespace {

// Drives the request, response, form encoding and download classes directly and compares what they
// return with expected JSON, strings or return codes. Params turns JSON literals into the inputs,
// and several tests walk a table of cases, streaming the input into the failure message. Some
// state outlives a single object: the upload test sets the state directory and writes real files,
// the response test reads a captured syslog, and the download test installs a process-wide sink
// that it has to clear again.
Json::Value Params(const char* json) { return veldtest::ParseJson(json); }

TEST(RequestTest, GetParamAndTypedReaders) {
  // The value of "big" is above 2147483647, the largest 32-bit int, so the table below expects the
  // int reader to refuse it although it is a whole number.
  VELD::APIRequest request(Params(R"({"b": true, "i": 7, "big": 9999999999, "r": 2.5,
                                      "s": "x", "a": [1, "two"], "n": null})"),
                           VELD::RequestContext());
  EXPECT_EQ(Json::Value("x"), request.GetParam("s", "dflt"));
  EXPECT_EQ(Json::Value("dflt"), request.GetParam("missing", "dflt"));
  EXPECT_TRUE(request.HasParam("n"));
  EXPECT_FALSE(request.HasParam("missing"));
  // An empty name yields the whole parameter object. Its size is 7 because the null member "n"
  // counts too.
  EXPECT_EQ(7u, request.GetParam("", Json::Value()).size());

  struct Case {
    const char* name;
    bool boolValid, intValid, arrayValid;
  } cases[] = {
      {"b", true, false, false},  {"i", false, true, false},        {"big", false, false, false},
      {"r", false, false, false}, {"s", false, false, false},       {"a", false, false, true},
      {"n", false, false, false}, {"missing", false, false, false},
  };
  // The readers check the type and convert nothing: 2.5 is not cut to 2, and null or a missing
  // name is invalid for all three.
  for (const Case& c : cases) {
    EXPECT_EQ(c.boolValid, request.GetAndCheckBool(c.name, 0, nullptr).IsValid()) << c.name;
    EXPECT_EQ(c.intValid, request.GetAndCheckInt(c.name, 0, nullptr).IsValid()) << c.name;
    EXPECT_EQ(c.arrayValid, request.GetAndCheckArray(c.name, 0, nullptr).IsValid()) << c.name;
  }
  EXPECT_TRUE(request.GetAndCheckBool("b", 0, nullptr).Get(false));
  EXPECT_EQ(7, request.GetAndCheckInt("i", 0, nullptr).Get(-1));
  // Get falls back to its argument when the check failed: the string "x" gives -1, where "i" gave
  // 7.
  EXPECT_EQ(-1, request.GetAndCheckInt("s", 0, nullptr).Get(-1));
  // The predicate comes on top of the type check, so 7 is turned down here although it is an int.
  auto rejectAll = [](const Json::Value&) { return false; };
  EXPECT_FALSE(request.GetAndCheckInt("i", 0, rejectAll).IsValid());
}

TEST(RequestTest, NonObjectParametersReadAsEmpty) {
  VELD::APIRequest request(Params("[1, 2]"), VELD::RequestContext());
  // The array is replaced by an empty object, so asking for the whole set gives {} and neither the
  // array nor the null default.
  EXPECT_EQ(Json::Value(Json::objectValue), request.GetParam("", Json::Value()));
}

TEST(RequestTest, UILanguageIsValidated) {
  struct Case {
    const char* raw;
    const char* expected;
  } cases[] = {
      {"ger", "ger"},   {"zh_tw", "zh_tw"},   {"a1b2c3d4", "a1b2c3d4"}, {"e", "enu"},
      {"", "enu"},      {"a1b2c3d4e", "enu"}, {"GER", "enu"},           {"../x", "enu"},
      {"en/us", "enu"}, {"..", "enu"},        {"fr\n", "enu"},          {"de-de", "enu"},
  };
  // Eight characters pass while nine or one fail, and a capital, dot, slash, hyphen or line feed
  // also gives the fallback "enu". The "fr\n" case shows that a trailing line feed is not ignored.
  for (const Case& c : cases) {
    VELD::RequestContext context;
    context.language = c.raw;
    EXPECT_EQ(c.expected, VELD::APIRequest(Json::Value(), context).GetUILanguage()) << c.raw;
  }
}

TEST(RequestTest, UploadedFileMustBeThisRequestsStoredUpload) {
  // The assertion ends the test before anything is written under /run or /tmp outside a sandbox.
  ASSERT_TRUE(veldtest::InsideSandbox());
  VELD::SetStateDir("/run/webapi-request-test");
  const std::string area = "/run/webapi-request-test/uploads/req1";
  veldtest::WriteFile(area + "/stored", "data");
  veldtest::WriteFile(area + "/other", "data");
  veldtest::MakeDirs(area + "/dir");
  veldtest::WriteFile("/tmp/outside", "data");
  symlink("/tmp/outside", (area + "/link").c_str());
  VELD::RequestContext context;
  // Being listed is necessary but not enough: of these four entries only "stored" is accepted, and
  // "other" is left out to show that lying in the area does not suffice either.
  context.uploadedFiles = {area + "/stored", "/tmp/outside", area + "/link", area + "/dir"};
  VELD::APIRequest request(Json::Value(), context);
  struct Case {
    std::string path;
    bool expected;
  } cases[] = {
      {area + "/stored", true},
      {area + "/../req1/stored", true},
      {area + "/other", false},  // in the area, not this request's
      {"/tmp/outside", false},   // listed, outside the area
      {area + "/link", false},   // listed, resolves outside
      {area + "/dir", false},    // not a regular file
      {"", false},
      {area + "/missing", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, request.IsUploadedFile(c.path)) << c.path;
  // The same request object accepted this path a moment ago, so the answer has to follow the file
  // system at the time of the call.
  unlink((area + "/stored").c_str());
  EXPECT_FALSE(request.IsUploadedFile(area + "/stored")) << "gone";
}

TEST(ResponseTest, AnswerFormsAndTheSecondAnswerIsRefused) {
  // Without this, a message logged by an earlier test could satisfy the check below.
  veldtest::Syslog().Clear();
  VELD::APIResponse unanswered;
  EXPECT_EQ(Params(R"({"success": false, "error": {"code": 100}})"), unanswered.ToJson());

  VELD::APIResponse response;
  response.SetError(4700);
  response.SetSuccess(Params(R"({"x": 1})"));
  // The refused answer is counted too, while the JSON still carries 4700 from the first.
  EXPECT_EQ(2, response.AnswerCount());
  EXPECT_EQ(Params(R"({"success": false, "error": {"code": 4700}})"), response.ToJson());
  EXPECT_TRUE(veldtest::Syslog().Has("webapi: handler answered twice; the first answer stands"))
      << veldtest::Syslog().Dump();

  VELD::APIResponse withData;
  withData.SetError(4703, Params(R"({"result": "bad"})"));
  EXPECT_EQ(Params(R"({"success": false, "error": {"code": 4703, "data": {"result": "bad"}}})"),
            withData.ToJson());
  VELD::APIResponse success;
  success.SetSuccess(Json::Value());
  EXPECT_EQ(Params(R"({"success": true, "data": null})"), success.ToJson());
}

TEST(FormEncodingTest, PlainTextValuesUrlEncoded) {
  struct Case {
    const char* object;
    bool urlEncode, jsonQuote;
    const char* expected;
  } cases[] = {
      {R"({"b": "x y&z=1", "a": "~-._ok"})", true, false, "a=~-._ok&b=x%20y%26z%3D1"},
      {R"({"n": null, "t": true, "f": false, "i": -3, "u": 42})", true, false,
       "f=false&i=-3&n=&t=true&u=42"},
      {R"({"s": "\u00e9/\n"})", true, false, "s=%C3%A9%2F%0A"},
      {R"({"na me": "v"})", true, false, "na%20me=v"},
      {R"({"s": "a b", "n": null})", false, false, "n=&s=a b"},
      {R"({"s": "a", "i": 1})", false, true, "i=1&s=\"a\""},
      {R"({})", true, false, ""},
  };
  // Pairs come out in key order, not in the order of the text: "b" before "a" in the object gives
  // a first. Escaping works on UTF-8 bytes, so one accented letter becomes %C3%A9.
  for (const Case& c : cases) {
    // The old content must be replaced, not appended to; the empty object shows it by leaving an
    // empty string.
    std::string out = "stale";
    EXPECT_TRUE(VELD::WebAPIUtil::JsonObjTostrPair(Params(c.object), out, c.urlEncode, c.jsonQuote))
        << c.object;
    EXPECT_EQ(c.expected, out) << c.object;
  }
  std::string out = "kept";
  EXPECT_FALSE(VELD::WebAPIUtil::JsonObjTostrPair(Params("[1]"), out, true, false));
  EXPECT_EQ("kept", out);
}

class RecordingSink : public VELD::DownloadSink {
 public:
  void SetHeader(const std::string& name, const std::string& value) override {
    headers.emplace_back(name, value);
  }
  bool SendFile(int fd, unsigned long long length) override {
    body.assign(length, '\0');
    // Reading starts at the descriptor's current offset, so the position it arrives with decides
    // what is recorded. A short read or an error shrinks the body and shows up in the comparison.
    ssize_t n = read(fd, &body[0], length);
    body.resize(n > 0 ? n : 0);
    // The sink owns the descriptor it is given and has to close it.
    close(fd);
    return true;
  }
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

TEST(DownloadTest, RegularReadableFilesOnly) {
  RecordingSink sink;
  VELD::APIDownload noSink;
  veldtest::WriteFile("/tmp/dl", "bundle bytes");
  veldtest::FileHolder fp(fopen("/tmp/dl", "rb"));
  ASSERT_NE(nullptr, fp.get());
  fgetc(fp.get());  // the file is sent whole whatever the caller read
  EXPECT_EQ(-1, noSink.Output(fp.get(), true)) << "no sink installed";

  VELD::SetCurrentDownloadSink(&sink);
  VELD::APIDownload download;
  download.SetHeader("content-disposition", "attachment; filename=debug.dat");
  EXPECT_EQ(0, download.Output(fp.get(), true));
  fp.reset();
  // fgetc took the "b" and moved the position on, yet all 12 bytes must arrive.
  EXPECT_EQ("bundle bytes", sink.body);
  ASSERT_EQ(1u, sink.headers.size());
  EXPECT_EQ("attachment; filename=debug.dat", sink.headers[0].second);

  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  // The holder takes over the read end, which leaves only fds[1] to be closed by hand.
  veldtest::FileHolder pipeFp(fdopen(fds[0], "rb"));
  veldtest::FileHolder writeOnly(fopen("/tmp/dl", "ab"));
  EXPECT_EQ(-1, download.Output(pipeFp.get(), true)) << "pipe";
  EXPECT_EQ(-1, download.Output(writeOnly.get(), true)) << "write-only";
  EXPECT_EQ(-1, download.Output(nullptr, true)) << "null";
  pipeFp.reset();
  writeOnly.reset();
  close(fds[1]);
  // The sink is a local, so the installed pointer would dangle once the test returns.
  VELD::SetCurrentDownloadSink(nullptr);
}

}  // namespace
