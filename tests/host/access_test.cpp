// Logins, access keys, routing errors and hostile input, over HTTP.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "host_fixture.h"

namespace {

using hosttest::Entries;
using hosttest::Form;
using hosttest::HttpReply;
using hosttest::Part;
using hosttest::SessionCookie;

// Drives a running host over HTTP and judges it by status, headers, JSON error codes and the files
// it leaves on disk. Most tests send the echo request from EchoForm; the file its marker names
// exists once that handler has run, so its absence shows that a request was stopped earlier.
// Callers prove themselves by bearer token, by session cookie from a login code, or by an access
// key from Grant. Some tests rewrite files in the host's state directory, which is how codes, keys
// and upload folders get old without waiting.
const char kMarker[] = "/tmp/echo-reached";

// A reply without an error gives 0, because JsonCpp reads a missing member as null and null as 0.
// Most refusals come with HTTP status 200, so this code is what tells them apart.
int ErrorCode(const HttpReply& reply) { return reply.Json()["error"]["code"].asInt(); }

// The host is a member, so each test has its own and no session, code or key is carried over in
// the object.
class HostAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The marker and the log are cleared before the host starts, so what a test finds there comes
    // from its own requests.
    unlink(kMarker);
    veldtest::Syslog().Clear();
    host_.Start(2);
  }
  // Entries in `extra` replace defaults of the same name, as they are assigned last. The encoded
  // text serves both as a POST body and, after a "?", as a query.
  std::string EchoForm(const std::map<std::string, std::string>& extra = {}) {
    std::map<std::string, std::string> params = {
        {"api", "Test.Host"}, {"version", "1"}, {"method", "echo"}, {"marker", kMarker}};
    for (const auto& p : extra) params[p.first] = p.second;
    return Form(params);
  }
  // The methods go out as a JSON list, so "echo" is sent as ["echo"]. If the host refuses, the
  // expectation fails but the test goes on with an empty key.
  std::string Grant(const std::string& api, const std::string& method) {
    Json::Value reply = host_.Call("VELD.API.Auth.Key", 7, "grant",
                                   {{"allow_api", api}, {"allow_methods", "[\"" + method + "\"]"}});
    EXPECT_TRUE(reply["success"].asBool()) << reply.toStyledString();
    return reply["data"]["tid"].asString();
  }
  hosttest::Host host_;
};

TEST_F(HostAccessTest, WithoutLoginNothingReachesAHandler) {
  // Each set of headers falls short in one way: no credential, a made-up or empty one, the real
  // token under the wrong scheme, or a path where a session id belongs.
  struct Case {
    const char* name;
    std::vector<std::string> headers;
  } cases[] = {
      {"no login", {}},
      {"wrong bearer", {"Authorization: Bearer " + std::string(64, '0')}},
      {"empty bearer", {"Authorization: Bearer "}},
      {"token as basic", {"Authorization: Basic " + host_.Token()}},
      {"forged session", {"Cookie: veld_sid=" + std::string(64, 'a')}},
      {"session path", {"Cookie: veld_sid=../token"}},
  };
  for (const Case& c : cases) {
    HttpReply reply = host_.PostForm(EchoForm(), c.headers);
    EXPECT_EQ(200, reply.status) << c.name;
    EXPECT_EQ(veldtest::ParseJson(R"({"success": false, "error": {"code": 105}})"), reply.Json())
        << c.name;
    // The same request as a GET, with its parameters in the query, must be refused alike.
    reply = host_.Get("/webapi/entry.cgi?" + EchoForm(), c.headers);
    EXPECT_EQ(105, ErrorCode(reply)) << c.name << " (GET)";
  }
  // One look after the loop is enough: a handler that ran for a single case would have left the
  // file.
  EXPECT_FALSE(veldtest::Exists(kMarker)) << "a handler ran without login";

  // The same form with a valid token does run and does write the marker, which shows that its
  // absence above was due to the refusals.
  HttpReply reply = host_.PostForm(EchoForm(), {host_.Bearer()});
  EXPECT_TRUE(reply.Json()["success"].asBool()) << reply.body;
  EXPECT_EQ("admin", reply.Json()["data"]["user"].asString());
  EXPECT_TRUE(veldtest::Exists(kMarker));
}

TEST_F(HostAccessTest, LoginSetsAStrictSessionCookie) {
  // A well-formed code that was not issued gets 403 and no cookie.
  HttpReply refused = host_.UseCode(std::string(64, 'f'));
  EXPECT_EQ(403, refused.status);
  EXPECT_EQ("", SessionCookie(refused));

  // "ger" is the language chosen at login; the cases below expect it wherever no usable header
  // overrides it.
  HttpReply login = host_.UseCode(host_.FirstCode(), "ger");
  EXPECT_EQ(204, login.status) << login.body;
  std::string cookie = SessionCookie(login);
  ASSERT_FALSE(cookie.empty()) << login.headers;
  for (const char* attribute : {"HttpOnly", "SameSite=Strict", "Path=/"}) {
    EXPECT_NE(std::string::npos, login.headers.find(attribute)) << attribute;
  }
  // Secure only behind the HTTPS front (tests/front); plain HTTP would lose it.
  EXPECT_EQ(std::string::npos, login.headers.find("Secure")) << login.headers;
  // Every worker sees the session; the session's language is the default
  // for its requests, a valid header overrides it, a bad one does not.
  const std::string origin = host_.PageOrigin();
  // A cookie standing behind another one must still be found. Of the language values only "fre" is
  // accepted; those with a slash or dots leave the session's "ger" in force.
  struct Case {
    std::vector<std::string> headers;
    const char* language;
  } cases[] = {
      {{origin, "Cookie: " + cookie}, "ger"},
      {{origin, "Cookie: other=1; " + cookie}, "ger"},
      {{origin, "Cookie: " + cookie, "X-Veld-Language: fre"}, "fre"},
      {{origin, "Cookie: " + cookie, "X-Veld-Language: ../x"}, "ger"},
      {{origin, "Cookie: " + cookie, "X-Veld-Language: en/us"}, "ger"},
      {{origin, "Cookie: " + cookie, "X-Veld-Language: .."}, "ger"},
  };
  // Three rounds of six requests give different workers the chance to answer, and the answers must
  // not depend on which one did.
  for (int round = 0; round < 3; ++round) {
    for (const Case& c : cases) {
      HttpReply reply = host_.PostForm(EchoForm(), c.headers);
      Json::Value answer = reply.Json();
      EXPECT_TRUE(answer["success"].asBool()) << c.headers.back();
      EXPECT_EQ(c.language, answer["data"]["language"].asString()) << c.headers.back();
      // The answer tells the page which language the request ran in.
      EXPECT_NE(std::string::npos,
                reply.headers.find("X-Veld-Language: " + std::string(c.language) + "\r\n"))
          << reply.headers;
    }
  }
  // A login with an unusable language still succeeds, and its requests run in "enu".
  Json::Value answer = host_.PostForm(EchoForm(), {origin, host_.LogIn("../../etc")}).Json();
  EXPECT_EQ("enu", answer["data"]["language"].asString());
}

// A login code logs in once, from the login page only; the API token logs
// no browser in; logout ends the session for every worker.
TEST_F(HostAccessTest, ALoginCodeWorksOnceAndLogoutEndsTheSession) {
  // Only the page is fetched here. The login itself is a separate request, made by the page's
  // script, so following the address sets no cookie.
  HttpReply page = host_.Get("/login?code=" + host_.FirstCode());
  EXPECT_EQ(200, page.status);
  EXPECT_NE(std::string::npos, page.headers.find("Content-Type: text/html")) << page.headers;
  EXPECT_NE(std::string::npos, page.headers.find("Cache-Control: no-store")) << page.headers;
  EXPECT_NE(std::string::npos, page.body.find("<script type=\"module\" src=\"/js/login.js\">"));
  EXPECT_EQ(std::string::npos, page.body.find("<script>")) << "no inline script";
  EXPECT_EQ("", SessionCookie(page)) << "opening the address alone logs nobody in";

  const std::string code = host_.NewLoginCode();
  ASSERT_EQ(64u, code.size()) << code;
  // The first five cases carry the right code with an origin or header that does not fit; the last
  // two send something that is no login code.
  struct Refused {
    const char* name;
    std::string code;
    std::vector<std::string> headers;
  } refused[] = {
      {"no origin, no page header", code, {"X-Forwarded-Proto: http"}},
      {"another site", code, {"Origin: http://evil.example"}},
      {"another port", code, {"Origin: http://127.0.0.1:1"}},
      {"null origin", code, {"Origin: null"}},
      {"page header from another site", code, {"Sec-Fetch-Site: same-site", "X-Veld-Request: 1"}},
      {"the API token", host_.Token(), {}},
      {"a code of the wrong form", "../sessions", {}},
  };
  // None of these tries may use up the code: the login after the loop needs it unspent.
  for (const Refused& c : refused) {
    HttpReply reply = host_.UseCode(c.code, "", c.headers);
    EXPECT_EQ(403, reply.status) << c.name;
    EXPECT_EQ("", SessionCookie(reply)) << c.name;
  }
  // Refused before the code was looked at: it still works, once, also from a
  // browser that leaves Origin out but sends the page's header.
  HttpReply login = host_.UseCode(code, "", {"Sec-Fetch-Site: same-origin", "X-Veld-Request: 1"});
  EXPECT_EQ(204, login.status) << login.body;
  std::string cookie = "Cookie: " + SessionCookie(login);
  // The code is spent by the login just above, so the same value is now refused even with the
  // headers UseCode sends by default.
  EXPECT_EQ(403, host_.UseCode(code).status) << "a used code";

  // Of several logins racing for one code, one wins.
  const std::string raced = host_.NewLoginCode();
  // Sized before the threads start: each racer writes to its own element, so no lock is needed and
  // no element moves.
  std::vector<long> statuses(6);
  std::vector<std::thread> racers;
  for (long& status : statuses) {
    racers.emplace_back([&, &status = status] { status = host_.UseCode(raced).status; });
  }
  // The statuses may be read only after every racer has been joined.
  for (std::thread& racer : racers) racer.join();
  // Exactly one 204 is wanted: none would mean the code was lost in the race, two that it was
  // spent twice.
  EXPECT_EQ(1, std::count(statuses.begin(), statuses.end(), 204));

  // An expired code is refused (and removed).
  const std::string old = host_.NewLoginCode();
  const std::string oldFile = std::string(hosttest::kStateDir) + "/login-codes/" + old;
  ASSERT_TRUE(veldtest::Exists(oldFile));
  // The file named after the code holds its expiry in seconds since the epoch. Writing a time one
  // second in the past ages the code without a wait.
  veldtest::WriteFile(oldFile, std::to_string(time(nullptr) - 1) + "\n", 0600);
  EXPECT_EQ(403, host_.UseCode(old).status);
  EXPECT_FALSE(veldtest::Exists(oldFile));

  // Logout: refused from another page, then it ends the session.
  const std::string origin = host_.PageOrigin();
  EXPECT_TRUE(host_.PostForm(EchoForm(), {origin, cookie}).Json()["success"].asBool());
  // Neither a logout without an origin nor one from another site may end the session; the echo
  // that follows both shows that it still works.
  EXPECT_EQ(403, host_.PostForm("", {cookie}, "/webapi/logout").status);
  EXPECT_EQ(403,
            host_.PostForm("", {cookie, "Origin: http://evil.example"}, "/webapi/logout").status);
  EXPECT_TRUE(host_.PostForm(EchoForm(), {origin, cookie}).Json()["success"].asBool());
  HttpReply logout = host_.PostForm("", {cookie, origin}, "/webapi/logout");
  EXPECT_EQ(204, logout.status);
  // An empty value together with Max-Age=0 makes the browser drop its cookie.
  EXPECT_NE(std::string::npos, logout.headers.find("veld_sid=; ")) << logout.headers;
  EXPECT_NE(std::string::npos, logout.headers.find("Max-Age=0")) << logout.headers;
  // The successful echoes above have written the marker. It has to go before the last check can
  // show that nothing ran after the logout.
  unlink(kMarker);
  // The old cookie is sent again on purpose: the session must have ended in the host, not just in
  // the browser.
  for (int i = 0; i < 4; ++i) {  // whichever worker answers
    EXPECT_EQ(105, ErrorCode(host_.PostForm(EchoForm(), {origin, cookie})));
  }
  EXPECT_FALSE(veldtest::Exists(kMarker)) << "nothing ran after the logout";
}

// Two keys, one for upload and one for echo, are tried on their own method, on others, and in
// places where the host does not accept a key.
TEST_F(HostAccessTest, AccessKeyAllowsExactlyItsMethod) {
  std::string uploadTid = Grant("VELD.Core.SupportForm.Form", "upload");
  std::string echoTid = Grant("Test.Host", "echo");
  ASSERT_FALSE(uploadTid.empty());
  // A key is read from the query, beside the api and method it allows, so
  // that it is checked before any body is read.
  auto echoWith = [&](const std::string& tid) {
    // Puts api, version, method and key together in the query. The marker is left out, so the
    // cases that need it send it in the body.
    return "?" + Form({{"api", "Test.Host"}, {"version", "1"}, {"method", "echo"}, {"tid", tid}});
  };
  // The upload key fails for echo and even for another method of its own api. The echo key fails
  // when it, or the api and method it belongs to, stands only in the body; quotes around it as a
  // JSON string do no harm.
  struct Case {
    const char* name;
    std::string query;
    std::string body;
    bool reachesHandler;
  } cases[] = {
      {"upload tid for echo", echoWith(uploadTid), "marker=" + std::string(kMarker), false},
      {"upload tid for Form get",
       "?" + Form({{"api", "VELD.Core.SupportForm.Form"},
                   {"version", "1"},
                   {"method", "get"},
                   {"tid", uploadTid}}),
       "", false},
      {"echo tid for facts",
       "?" + Form({{"api", "Test.Host"}, {"version", "1"}, {"method", "facts"}, {"tid", echoTid}}),
       "", false},
      {"echo tid in the body only", "", EchoForm({{"tid", echoTid}}), false},
      {"echo tid, routing in the body", "?tid=" + echoTid, EchoForm(), false},
      {"echo tid, JSON-quoted", echoWith("\"" + echoTid + "\""), "", true},
      {"echo tid", echoWith(echoTid), "marker=" + std::string(kMarker), true},
  };
  for (const Case& c : cases) {
    // No login header is sent, so the key is the only thing that can let the request through.
    Json::Value answer = host_.PostForm(c.body, {}, hosttest::kEntry + c.query).Json();
    EXPECT_EQ(c.reachesHandler, answer["success"].asBool()) << c.name << ": " << answer;
    if (!c.reachesHandler) {
      EXPECT_EQ(105, answer["error"]["code"].asInt()) << c.name;
    }
  }
  // The tid reaches the handler among its parameters.
  Json::Value answer = host_.PostForm("", {}, hosttest::kEntry + echoWith(echoTid)).Json();
  EXPECT_EQ(echoTid, answer["data"]["params"]["tid"].asString());
  // Form upload itself is reached with its tid (whatever the module answers).
  answer = host_
               .PostMultipart({{"subject", "s"}}, {},
                              hosttest::kEntry + std::string("?") +
                                  Form({{"api", "VELD.Core.SupportForm.Form"},
                                        {"version", "1"},
                                        {"method", "upload"},
                                        {"tid", uploadTid}}))
               .Json();
  // Only a 105 would mean that the key was refused. A success reads as 0 here and passes too, as
  // does an error from the module itself.
  EXPECT_NE(105, answer["error"]["code"].asInt()) << answer;

  // An expired key is refused.
  const std::string keyFile = std::string(hosttest::kStateDir) + "/keys/" + echoTid + ".json";
  // The stored record is read, given an expiry one second in the past and written back with its
  // other members as they were, so the expiry alone can cause the refusal.
  Json::Value record = veldtest::ParseJson(veldtest::ReadFile(keyFile));
  record["expires"] = static_cast<Json::Int64>(time(nullptr) - 1);
  veldtest::WriteFile(keyFile, record.toStyledString(), 0600);
  EXPECT_EQ(105, ErrorCode(host_.PostForm("", {}, hosttest::kEntry + echoWith(echoTid))));
}

// The front asks /auth/check with the original request's head before it
// reads a body: only a valid login in that head is let on.
TEST_F(HostAccessTest, AuthCheckAnswersFromTheHeadAlone) {
  std::string echoTid = Grant("Test.Host", "echo");
  std::string cookie = host_.LogIn();
  // LogIn returns a whole header line, so a failed login would show as "Cookie: " with nothing
  // behind it.
  ASSERT_NE("Cookie: ", cookie);
  const std::string echo = "/webapi/entry.cgi?api=Test.Host&version=1&method=echo";
  // A key counts only inside X-Original-URI, next to the api and method it allows. %22 is an
  // encoded quote, so the key is also accepted as a JSON string. In the check's own query a key
  // counts for nothing, even with the right api and method beside it.
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    long status;
    std::string query = "";  // of the check itself, never the original request's
  } cases[] = {
      {"nothing", {}, 401},
      {"bearer", {host_.Bearer()}, 204},
      {"wrong bearer", {"Authorization: Bearer " + std::string(64, '0')}, 401},
      {"session", {cookie}, 204},
      {"forged session", {"Cookie: veld_sid=" + std::string(64, 'a')}, 401},
      {"key for this method", {"X-Original-URI: " + echo + "&tid=" + echoTid}, 204},
      {"key, encoded", {"X-Original-URI: " + echo + "&tid=%22" + echoTid + "%22"}, 204},
      {"key for another method",
       {"X-Original-URI: /webapi/entry.cgi?api=Test.Host&version=1&method=facts&tid=" + echoTid},
       401},
      {"key without its method", {"X-Original-URI: /webapi/entry.cgi?tid=" + echoTid}, 401},
      {"key in the check's own query",
       {},
       401,
       "?api=Test.Host&version=1&method=echo&tid=" + echoTid},
  };
  // The status is the whole answer, 204 to let the request on and 401 to stop it; the body stays
  // empty either way.
  for (const Case& c : cases) {
    HttpReply reply = host_.Get("/auth/check" + c.query, c.headers);
    EXPECT_EQ(c.status, reply.status) << c.name;
    EXPECT_EQ("", reply.body) << c.name;
  }
  // A body is never read there.
  std::string reply;
  // Sent as raw text to control the head exactly: a valid token, but with a body of 5 bytes
  // announced. The token does not help, and the answer must begin with 413.
  host_.Exchange({"POST /auth/check HTTP/1.1\r\nHost: localhost\r\n" + host_.Bearer() +
                  "\r\nContent-Length: 5\r\n\r\nhello"},
                 &reply, 5000);
  EXPECT_EQ(0u, reply.find("HTTP/1.1 413")) << reply;
}

TEST_F(HostAccessTest, RoutingErrors) {
  // The codes follow how far the lookup gets: 102 for an unknown api, 103 for an unknown method,
  // 104 for a version the method does not have. Grant, which the fixture calls as version 7, gives
  // 104 as version 1. A missing or malformed routing field gives 120; "[1]" is one, since it reads
  // as a list and not as a name.
  struct Case {
    std::map<std::string, std::string> params;
    int code;
  } cases[] = {
      {{{"api", "No.Such.Api"}, {"version", "1"}, {"method", "echo"}}, 102},
      {{{"api", "Test.Host"}, {"version", "1"}, {"method", "nosuch"}}, 103},
      {{{"api", "Test.Host"}, {"version", "2"}, {"method", "echo"}}, 104},
      {{{"api", "VELD.API.Auth.Key"}, {"version", "1"}, {"method", "grant"}}, 104},
      {{{"version", "1"}, {"method", "echo"}}, 120},
      {{{"api", "Test.Host"}, {"method", "echo"}}, 120},
      {{{"api", "Test.Host"}, {"version", "one"}, {"method", "echo"}}, 120},
      {{{"api", "Test.Host"}, {"version", "1"}}, 120},
      {{{"api", "[1]"}, {"version", "1"}, {"method", "echo"}}, 120},
  };
  // Every case carries a valid token, so none of the codes can come from a missing login.
  for (const Case& c : cases) {
    EXPECT_EQ(c.code, ErrorCode(host_.PostForm(Form(c.params), {host_.Bearer()})))
        << Form(c.params);
  }
  // The real module is loaded beside the test module.
  Json::Value polling = host_.Call("VELD.Core.SupportForm.Log", 1, "polling");
  EXPECT_EQ(veldtest::ParseJson(R"({"success": true, "data": {"finished": false}})"), polling);
}

TEST_F(HostAccessTest, ParametersAsTheHandlerSeesThem) {
  // Values that read as JSON arrive with their type: "3" as a number, "true" as a boolean,
  // "\"123\"" as the string 123. What does not parse, like the cut-off object, stays as the text
  // that was sent.
  HttpReply reply = host_.PostForm(EchoForm({{"flag", "true"},
                                             {"n", "3"},
                                             {"list", "[\"performance\"]"},
                                             {"quoted", "\"123\""},
                                             {"text", "plain words"},
                                             {"broken", "{\"a\": "},
                                             {"empty", ""},
                                             {"attach_file_tmp", "/etc/passwd"},
                                             {"token", host_.Token()}}),
                                   {host_.Bearer()});
  Json::Value params = reply.Json()["data"]["params"];
  // The whole object is compared, so a routing field, a client's attach_file_tmp or the token
  // showing up among the parameters would fail the test as surely as a wrong value.
  Json::Value expected = veldtest::ParseJson(R"({"flag": true, "n": 3, "list": ["performance"],
      "quoted": "123", "text": "plain words", "broken": "{\"a\": ", "empty": "",
      "marker": "/tmp/echo-reached"})");
  EXPECT_EQ(expected, params) << "no api/version/method, no client *_tmp, no login token";
}

TEST_F(HostAccessTest, TheClientsExactTextStaysBesideTheValue) {
  // Thirty digits do not fit a 64-bit integer, and a double would round them, so a password like
  // this survives only as text.
  const std::string digits = "123456789012345678901234567890";
  // The typed value drops the spelling: "1.50" becomes 1.5 and "007" becomes 7, while the text
  // keeps both as sent. A JSON string loses its quotes in both forms, and null has the empty text.
  struct Case {
    const char* sent;
    Json::Value value;  // what GetParam gives
    const char* text;   // what GetParamText gives
  } cases[] = {
      {"1.50", 1.5, "1.50"},
      {"1e2", 100.0, "1e2"},
      {"007", 7, "007"},
      {"true", true, "true"},
      {"\"quoted\"", "quoted", "quoted"},
      {"[1, 2]", veldtest::ParseJson("[1,2]"), "[1, 2]"},
      {"null", Json::Value(), ""},
  };
  for (const Case& c : cases) {
    Json::Value data =
        host_.PostForm(EchoForm({{"field", c.sent}}), {host_.Bearer()}).Json()["data"];
    EXPECT_EQ(c.value, data["params"]["field"]) << c.sent;
    EXPECT_EQ(c.text, data["texts"]["field"].asString()) << c.sent;
  }
  Json::Value data =
      host_.PostForm(EchoForm({{"password", digits}}), {host_.Bearer()}).Json()["data"];
  EXPECT_EQ(digits, data["texts"]["password"].asString()) << "no digit lost";
}

TEST_F(HostAccessTest, FormBodiesDecodeAsBrowsersEncodeThem) {
  // Plus signs and valid escapes are decoded, in names as well as values: "%41%2b" gives "A+",
  // while "%zz" and a cut-off "%4" stay as they are. The first "=" ends the name, so "d=x=y" gives
  // "x=y". A field without a name is dropped, and of two with the same name the first counts.
  struct Case {
    const char* field;  // as written in the body
    const char* name;
    Json::Value value;  // null: the field is not there
  } cases[] = {
      {"a=two+words", "a", "two words"},
      {"b=%41%2b%zz%4", "b", "A+%zz%4"},
      {"c", "c", ""},
      {"d=x=y", "d", "x=y"},
      {"=orphan", "", Json::Value()},
      {"e=%00z", "e", std::string("\0z", 2)},
      {"first=1&first=2", "first", 1},
      {"%66ield=named", "field", "named"},
  };
  for (const Case& c : cases) {
    // The field is appended as written, since passing it through Form would encode it once more.
    HttpReply reply = host_.PostForm(EchoForm() + "&" + c.field, {host_.Bearer()});
    Json::Value params = reply.Json()["data"]["params"];
    // A missing field reads as null here, which keeps it apart from one that is present but empty,
    // like "c".
    EXPECT_EQ(c.value, params.get(c.name, Json::Value())) << c.field << ": " << reply.body;
  }
}

TEST_F(HostAccessTest, UploadsAreStoredPerRequestAndRemovedAfterwards) {
  veldtest::WriteFile("/tmp/report.txt", "report body");
  // The client sends text under attach_file_tmp and also a file named attach_file, for which the
  // host sets that same name. "other" comes twice, as a file and as text.
  std::vector<Part> parts = {{"api", "Test.Host"},
                             {"version", "1"},
                             {"method", "echo"},
                             {"attach_file_tmp", "/etc/passwd"},
                             {"attach_file", "", "/tmp/report.txt", "report.txt"},
                             {"other", "", "/tmp/report.txt", "renamed.txt"},
                             {"other", "client name"}};
  Json::Value data = host_.PostMultipart(parts, {host_.Bearer()}).Json()["data"];
  std::string stored = data["params"]["attach_file_tmp"].asString();
  const std::string area = std::string(hosttest::kStateDir) + "/uploads/";
  // The host's own path must win over the client's /etc/passwd: the value has to begin with the
  // upload area.
  EXPECT_EQ(0u, stored.find(area)) << data;
  EXPECT_EQ("report.txt", data["params"]["attach_file"].asString());
  EXPECT_EQ("client name", data["params"]["other"].asString()) << "a client-sent X wins";
  EXPECT_NE(stored, data["params"]["other_tmp"].asString());
  // These answers were worked out while the request ran, when the files were still there; the
  // checks after them look at the disk once it is over.
  EXPECT_TRUE(data["is_uploaded"]["attach_file_tmp"].asBool());
  EXPECT_TRUE(data["is_uploaded"]["other_tmp"].asBool());
  EXPECT_FALSE(veldtest::Exists(stored)) << "removed after the request";
  // Cutting the path at its last slash gives the request's own folder, which must go along with
  // the file.
  EXPECT_FALSE(veldtest::Exists(stored.substr(0, stored.rfind('/')))) << "request dir removed";
  struct stat st;
  ASSERT_EQ(0, stat(area.c_str(), &st));
  // The upload area is open to its owner only.
  EXPECT_EQ(0700u, st.st_mode & 0777);

  // A file part may not take a name the host keeps for itself.
  for (const char* hostName : {"attach_file_tmp", "api", "token"}) {
    // The part's name collides with a path the host sets, with a routing field or with the login
    // token. Such a request is refused as a whole with 120.
    std::vector<Part> own = {{"api", "Test.Host"},
                             {"version", "1"},
                             {"method", "echo"},
                             {hostName, "", "/tmp/report.txt", "report.txt"}};
    EXPECT_EQ(120, ErrorCode(host_.PostMultipart(own, {host_.Bearer()}))) << hostName;
  }
  EXPECT_EQ(0u, Entries(area)) << "nothing stored under a host name";

  // A file part from a caller nobody knows is not stored at all.
  HttpReply anonymous = host_.PostMultipart(parts);
  // The same parts as in the accepted request, sent without a login: the refusal must come without
  // a file being left behind.
  EXPECT_EQ(105, ErrorCode(anonymous));
  EXPECT_EQ(0u, Entries(area)) << "nothing left in the upload area";
}

// A text field over the host's limit is refused with its name, before or
// after the request's file, and nothing of the request stays stored.
TEST_F(HostAccessTest, AFieldOverTheLimitIsNamedInTheRefusal) {
  veldtest::WriteFile("/tmp/report.txt", "report body");
  const std::string area = std::string(hosttest::kStateDir) + "/uploads";
  // 1 MiB is 1048576 bytes, the same number the refusal gives as max_bytes. A field of exactly
  // that size passes, and one byte more does not.
  const size_t limit = 1 << 20;
  const Part file("attach_file", "", "/tmp/report.txt", "report.txt");
  struct Case {
    const char* name;
    size_t bytes;
    bool afterFile;
  } cases[] = {
      {"at the limit", limit, false},
      {"one byte over, before the file", limit + 1, false},
      {"one byte over, after the file", limit + 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Part> parts = {{"api", "Test.Host"}, {"version", "1"}, {"method", "echo"}};
    // The file goes before or after the long field. When it goes first, the host may already have
    // stored it by the time the field proves too long, and must then remove it again.
    if (c.afterFile) parts.push_back(file);
    parts.push_back(Part("desc", std::string(c.bytes, 'd')));
    if (!c.afterFile) parts.push_back(file);
    Json::Value answer = host_.PostMultipart(parts, {host_.Bearer()}).Json();
    if (c.bytes <= limit) {
      EXPECT_EQ(c.bytes, answer["data"]["params"]["desc"].asString().size());
    } else {
      EXPECT_EQ(120, answer["error"]["code"].asInt()) << answer.toStyledString().substr(0, 200);
      EXPECT_EQ(veldtest::ParseJson(R"({"desc": {"max_bytes": 1048576}})"),
                answer["error"]["data"]);
    }
    // This holds for the accepted case too, as a request's folder goes when the request ends.
    EXPECT_EQ(0u, Entries(area)) << "nothing of the request stays stored";
  }
}

TEST_F(HostAccessTest, UploadFoldersNobodyUsesAreSwept) {
  // The folders are laid out while no host runs, so that the start below is what finds them.
  host_.Stop();
  const std::string area = std::string(hosttest::kStateDir) + "/uploads/";
  veldtest::WriteFile(area + "stale/report.txt", "left by a crashed worker long ago");
  veldtest::WriteFile(area + "killed/upload0", "partial upload of a killed worker");
  veldtest::WriteFile(area + "sending/report.txt", "a file a handler placed, still to send");
  veldtest::WriteFile(area + "busy/upload0", "a request in progress");
  // Both times go two hours back. This has to follow the writing of the file, since creating an
  // entry renews the folder's modification time.
  struct timespec old[2] = {{time(nullptr) - 2 * 3600, 0}, {time(nullptr) - 2 * 3600, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, (area + "stale").c_str(), old, 0));
  // The lock belongs to this open descriptor, so it has to stay open until the checks are done.
  int busy = open((area + "busy").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(0, flock(busy, LOCK_EX));  // as the request's worker holds it
  host_.Start(1, {}, true);
  // "stale" goes because of its age. "killed" and "sending" are both new and unlocked and differ
  // only in the file they hold: a partial upload0 goes, a file under its final name stays. "busy"
  // holds an upload0 as well, but its lock keeps it.
  EXPECT_FALSE(veldtest::Exists(area + "stale"));
  EXPECT_FALSE(veldtest::Exists(area + "killed"));
  EXPECT_TRUE(veldtest::Exists(area + "sending/report.txt"));
  EXPECT_TRUE(veldtest::Exists(area + "busy/upload0"));
  close(busy);
}

TEST_F(HostAccessTest, NoUploadLeftoversAfterABackgroundSendOrAKilledWorker) {
  const std::string area = std::string(hosttest::kStateDir) + "/uploads";
  veldtest::WriteFile("/tmp/report.txt", "report body");
  std::vector<Part> parts = {{"api", "Test.Host"}, {"version", "1"},
                             {"method", "fork"},   {"marker", kMarker},
                             {"sleep_ms", "300"},  {"file", "", "/tmp/report.txt", "r.txt"}};
  // The answer comes while work forked from the request may still be going on; the marker shows
  // that this work got as far as writing it.
  EXPECT_TRUE(host_.PostMultipart(parts, {host_.Bearer()}).Json()["success"].asBool());
  ASSERT_TRUE(hosttest::WaitForFile(kMarker, 10000));
  // Looks every 20 ms, up to 100 times, so for about two seconds. The expectation after the loop
  // decides, and a quick removal costs no waiting.
  for (int i = 0; i < 100 && Entries(area) != 0; ++i) usleep(20000);
  EXPECT_EQ(0u, Entries(area)) << "the request's folder goes with its background work";

  // A worker killed while it stores an upload leaves nothing once replaced.
  std::string boundary = "xyz";
  // Announces a body of 100000000 bytes but sends only the start of the file part with 1 MiB of
  // content. The worker therefore keeps waiting for more, with the upload half stored.
  std::string head = "POST /webapi/entry.cgi HTTP/1.1\r\nHost: 127.0.0.1\r\n" + host_.Bearer() +
                     "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                     "\r\nContent-Length: 100000000\r\n\r\n--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n\r\n" +
                     std::string(1 << 20, 'z');
  int fd = host_.Connect();
  ASSERT_GE(fd, 0);
  // MSG_NOSIGNAL turns a connection closed by the host into a failed send, where SIGPIPE would end
  // the test program.
  ASSERT_EQ(static_cast<ssize_t>(head.size()), send(fd, head.data(), head.size(), MSG_NOSIGNAL));
  for (int i = 0; i < 200 && Entries(area) == 0; ++i) usleep(20000);
  // The kill proves something only if there is a partial upload to leave behind, so the test stops
  // here if none has appeared.
  ASSERT_EQ(1u, Entries(area)) << "the upload is being stored";
  // Which worker holds the upload is not known, so all get the signal. SIGKILL cannot be caught,
  // which leaves the removal to whoever comes after them.
  for (pid_t worker : host_.Workers()) kill(worker, SIGKILL);
  for (int i = 0; i < 150 && Entries(area) != 0; ++i) usleep(20000);
  EXPECT_EQ(0u, Entries(area)) << "the partial upload is swept when the worker is replaced";
  // Open until now, so that hanging up could not end the upload before the worker was killed.
  close(fd);
}

TEST_F(HostAccessTest, HostileRequestsGetClearErrorsAndTheHostGoesOn) {
  // LogIn gives a full header line; dropping the 8 characters of "Cookie: " leaves the name and
  // value, and the case below puts the header name back.
  std::string session = host_.LogIn().substr(8);
  std::string boundary = "----x";
  // A status of 0 stands for a connection without an answer or for an HTTP error of 400 and up. A
  // code of 0 means that no JSON error is looked at.
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    std::string body;
    bool isGet;
    long status;  // HTTP status, or 200 with `code`
    int code;
  } cases[] = {
      {"cross-site post with the session",
       {"Cookie: " + session, "Origin: http://evil.example"},
       EchoForm(),
       false,
       200,
       106},
      {"cross-site post without the session",
       {"Origin: http://evil.example"},
       EchoForm(),
       false,
       200,
       106},
      {"cross-site post with a bearer",
       {host_.Bearer(), "Origin: http://127.0.0.1.evil.example"},
       EchoForm(),
       false,
       200,
       106},
      {"truncated multipart",
       {host_.Bearer(), "Content-Type: multipart/form-data; boundary=" + boundary},
       "--" + boundary + "\r\nContent-Disposition: form-data; name=\"api\"\r\n\r\nTest.Ho",
       false,
       200,
       120},
      {"multipart without boundary",
       {host_.Bearer(), "Content-Type: multipart/form-data"},
       "garbage",
       false,
       200,
       120},
      {"huge header",
       {host_.Bearer(), "X-Big: " + std::string(100000, 'h')},
       EchoForm(),
       false,
       0,
       0},
      {"huge form body",
       {host_.Bearer()},
       EchoForm() + "&pad=" + std::string(9 << 20, 'p'),
       false,
       200,
       120},
  };
  // A foreign origin gives 106 whichever login comes with it, even when it merely begins like the
  // host's address, as 127.0.0.1.evil.example does. Form data that is cut off, has no boundary or
  // is too long (9 MiB of padding) gives 120.
  for (const Case& c : cases) {
    HttpReply reply = host_.PostForm(c.body, c.headers);
    if (c.status == 0) {
      EXPECT_TRUE(reply.status == 0 || reply.status >= 400) << c.name << ": " << reply.status;
    } else {
      EXPECT_EQ(c.status, reply.status) << c.name << ": " << reply.body;
    }
    if (c.code != 0) {
      EXPECT_EQ(c.code, ErrorCode(reply)) << c.name << ": " << reply.body;
    }
    // After every case an ordinary call has to succeed, which shows that the host still serves
    // requests.
    EXPECT_TRUE(host_.Call("Test.Host", 1, "facts")["success"].asBool()) << "after " << c.name;
  }
  EXPECT_FALSE(veldtest::Exists(kMarker)) << "no hostile request reached a handler";
  EXPECT_EQ(404, host_.Get("/../../etc/passwd").status);
}

TEST_F(HostAccessTest, NoSecretInLogsAnswersOrArgumentLists) {
  // Makes the host handle each kind of secret, in good requests and refused ones: a spent code, an
  // unused one, a session, a key and a password given to a handler that throws.
  std::string code = host_.NewLoginCode();
  std::string session = SessionCookie(host_.UseCode(code));
  std::string unused = host_.NewLoginCode();
  std::string tid = Grant("Test.Host", "echo");
  // Has the right length and, from the second character on, the real code's text; a log line
  // quoting it would most likely not contain the code itself.
  host_.UseCode("0" + code.substr(1));
  host_.UseCode(code);
  host_.PostForm(EchoForm({{"tid", tid}}), {"Origin: http://evil.example"});
  host_.PostForm(EchoForm({{"tid", tid + "x"}}));
  // The refused value contains the whole token behind an "x", so a log line that quoted the header
  // would give the token away to the search below.
  host_.PostForm(EchoForm(), {"Authorization: Bearer x" + host_.Token()});
  host_.Call("Test.Host", 1, "throw", {{"password", "hunter2-secret"}});
  // Dropping the 9 characters of "veld_sid=" leaves the bare session id, which is then found
  // however a line might name it.
  std::vector<std::string> secrets = {host_.Token(), session.substr(9), tid, "hunter2-secret", code,
                                      unused};
  std::string logs = veldtest::Syslog().Dump();
  std::vector<std::string> argvs;
  for (pid_t pid : host_.Workers()) {
    // /proc shows the arguments separated by NUL bytes; std::string keeps them, so the search
    // covers the whole list.
    argvs.push_back(veldtest::ReadFile("/proc/" + std::to_string(pid) + "/cmdline"));
  }
  argvs.push_back(veldtest::ReadFile("/proc/" + std::to_string(host_.Pid()) + "/cmdline"));
  std::string answers =
      host_.PostForm(EchoForm({{"tid", tid + "x"}})).body + host_.UseCode("bad").body;
  for (const std::string& secret : secrets) {
    // An empty string is found in every text, and a very short one could turn up by chance, so the
    // secrets must have some length before a search means anything.
    ASSERT_GE(secret.size(), 10u);
    EXPECT_EQ(std::string::npos, logs.find(secret)) << logs;
    EXPECT_EQ(std::string::npos, answers.find(secret)) << answers;
    for (const std::string& argv : argvs) EXPECT_EQ(std::string::npos, argv.find(secret));
  }
  // With an empty log the searches above would pass without showing anything.
  EXPECT_FALSE(logs.empty()) << "the host logs to the sandbox's syslog";
}

TEST_F(HostAccessTest, StaticFilesAndNotifications) {
  // The web folder is given as an argument at start, so the host is stopped and started again once
  // the folder is filled.
  host_.Stop();
  veldtest::WriteFile("/tmp/web/index.html", "<html>page</html>");
  veldtest::WriteFile("/tmp/web/js/app.js", "export {};");
  veldtest::WriteFile("/tmp/secret.txt", "secret");
  // The link lies inside the web folder but leads out of it, so its target must not be served.
  symlink("/tmp/secret.txt", "/tmp/web/leak.txt");
  // Opening a FIFO for reading normally blocks until a writer comes, and here none does.
  ASSERT_EQ(0, mkfifo("/tmp/web/pipe.html", 0644));
  host_.Start(1, {"--web", "/tmp/web"});
  // A FIFO is no file to serve, and opening it does not hold the worker.
  std::string reply;
  // Exchange gets a limit of 3000, so a worker stuck on the FIFO fails the test and does not stall
  // it.
  EXPECT_TRUE(host_.Exchange({"GET /pipe.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"}, &reply, 3000))
      << "the worker hangs on the FIFO";
  EXPECT_EQ(0u, reply.find("HTTP/1.1 404")) << reply;
  // A null type skips the Content-Type check. "%2e%2e" is an encoded "..", so paths that climb out
  // of the folder are tried both plain and encoded.
  struct Case {
    const char* path;
    long status;
    const char* type;
  } cases[] = {
      {"/", 200, "text/html; charset=utf-8"},
      {"/js/app.js", 200, "text/javascript; charset=utf-8"},
      {"/leak.txt", 404, nullptr},
      {"/js/../../secret.txt", 404, nullptr},
      {"/%2e%2e/secret.txt", 404, nullptr},
      {"/missing.html", 404, nullptr},
  };
  for (const Case& c : cases) {
    HttpReply reply = host_.Get(c.path);
    EXPECT_EQ(c.status, reply.status) << c.path;
    if (c.type) {
      EXPECT_NE(std::string::npos, reply.headers.find(std::string("Content-Type: ") + c.type))
          << c.path;
    }
    // The word is the content of the file outside the folder, so finding it would show a leak
    // whatever the status says.
    EXPECT_EQ(std::string::npos, reply.body.find("secret")) << c.path;
  }
  EXPECT_EQ("<html>page</html>", host_.Get("/").body);

  // These files are written while the host is running, so it has to read them after its start.
  const std::string dir = std::string(hosttest::kStateDir) + "/notifications/";
  veldtest::WriteFile(dir + "b.json",
                      R"({"user":"admin","title":"t","message":"second","time":20})");
  veldtest::WriteFile(dir + "a.json",
                      R"({"user":"admin","title":"t","message":"first","time":10})");
  veldtest::WriteFile(dir + "c.json", "not json");
  EXPECT_EQ(105, ErrorCode(host_.Get("/webapi/notifications")));
  Json::Value list =
      host_.Get("/webapi/notifications", {host_.Bearer()}).Json()["data"]["notifications"];
  // Two of the three files count: the one that is no JSON is left out without spoiling the answer.
  // The list runs from time 10 to time 20, although the later one was written first.
  ASSERT_EQ(2u, list.size()) << list;
  EXPECT_EQ("first", list[0]["message"].asString());
  EXPECT_EQ("second", list[1]["message"].asString());
}

}  // namespace
