// PostSupportForm against the stand-in support server: the request's wire
// form, the token, the verdict, retries and TLS verification.
#include "form/support_client.h"

#include <syslog.h>
#include <time.h>
#include <veld/account.h>

#include <chrono>

#include "form/form_names.h"
#include "form/secret_text.h"
#include "form_fixture.h"

namespace formtest {
namespace {

using veldtest::RecordedRequest;
using veldtest::StandinReply;

class SupportClientTest : public FormTest {
 protected:
  // One send; the only request the server saw is stored in `seen`.
  int Send(Json::Value& params, const std::string& bundle, const std::vector<std::string>& files,
           std::string& message) {
    int rc = PostSupportForm(params, bundle, files, message);
    std::vector<RecordedRequest> requests = Server().Requests();
    // With no request, or more than one, `seen` keeps its earlier value, so a test that relies on
    // it should know that exactly one request arrived.
    if (requests.size() == 1) seen = requests[0];
    return rc;
  }
  RecordedRequest seen;
};

TEST_F(SupportClientTest, WithoutFilesPostsFormEncodedSignedFields) {
  // The caller fills in token, timestamp and attachment_oversized itself, and the checks below
  // show that these values are replaced: "7" arrives as "0", and the token is computed anew.
  Json::Value params = Params({{"my_qv_username", "alice@example.com"},
                               {"subject", "Disk & fan = loud"},
                               {"token", "client-token"},
                               {"timestamp", "1"},
                               {"attachment_oversized", "7"}});
  // A success without a message must empty the caller's text, so it starts out non-empty.
  std::string message = "before";
  // The clock is read on both sides of the call, so the timestamp can be checked as a range, ends
  // included, without depending on how long the send takes.
  time_t before = time(nullptr);
  ASSERT_EQ(0, Send(params, "", {}, message)) << Log().Dump();
  time_t after = time(nullptr);
  EXPECT_EQ("", message);
  ASSERT_EQ(1u, Server().Requests().size());
  EXPECT_EQ("POST", seen.method);
  EXPECT_EQ("/api/support/txo/create", seen.path);
  EXPECT_FALSE(seen.multipart);
  // Finding the type at position 0 is a prefix test, so parameters after the media type would be
  // accepted.
  EXPECT_EQ(0u, seen.Header("Content-Type").find("application/x-www-form-urlencoded"));
  EXPECT_FALSE(seen.HasHeader("Expect"));
  // Json::Value keeps its members sorted by name, so the expected list is alphabetical and not in
  // the order given to Params.
  EXPECT_EQ((std::vector<std::string>{"attachment_oversized", "my_qv_username", "subject",
                                      "timestamp", "token"}),
            seen.FieldNames());
  // Unless they are percent-encoded, the "&" would end this field early and start another one.
  EXPECT_EQ("Disk & fan = loud", seen.Field("subject"));
  EXPECT_EQ("0", seen.Field("attachment_oversized"));
  long long stamp = std::stoll(seen.Field("timestamp"));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  // The token covers the user name and the timestamp, so the expected one is built from the
  // timestamp that was sent, not from a new clock reading.
  EXPECT_EQ(ExpectedToken("alice@example.com", seen.Field("timestamp")), seen.Field("token"));
}

TEST_F(SupportClientTest, MissingUserNameIsSentEmptyAndSignsAsEmpty) {
  Json::Value params = Params({{"subject", "x"}});
  std::string message;
  ASSERT_EQ(0, Send(params, "", {}, message)) << Log().Dump();
  // The empty user name exists only in the request; the caller's object must not gain an empty
  // string for it.
  EXPECT_TRUE(params["my_qv_username"].isNull());
  EXPECT_TRUE(seen.HasField("my_qv_username"));
  EXPECT_EQ("", seen.Field("my_qv_username"));
  EXPECT_EQ(ExpectedToken("", seen.Field("timestamp")), seen.Field("token"));
}

TEST_F(SupportClientTest, WithFilesPostsMultipartInOrderWithoutExpect) {
  // The explicit length keeps the zero byte inside the data: 19 characters plus the literal's own
  // terminator make 20. Code that treated the file as a C string would stop after 12 bytes.
  const std::string bundleBytes("PK\x03\x04 bundle \0 bytes", 20);
  const std::string reportBytes = "report line\n";
  veldtest::WriteFile("/tmp/up/SupportFormUpload1/debug.dat", bundleBytes);
  veldtest::WriteFile("/tmp/up/report.txt", reportBytes);
  Json::Value params = Params({{"zeta", "last"}, {"filename", "debug.dat"}, {"alpha", "first"}});
  std::string message;
  ASSERT_EQ(0,
            Send(params, "/tmp/up/SupportFormUpload1/debug.dat", {"/tmp/up/report.txt"}, message))
      << Log().Dump();
  EXPECT_TRUE(seen.multipart);
  // libcurl can add "Expect: 100-continue" to a POST on its own, so its absence has to be checked
  // for uploads too.
  EXPECT_FALSE(seen.HasHeader("Expect"));
  // The files come first, the bundle as "file" and the extra one as "attachments[]", followed by
  // the fields sorted by name. "zeta" was given first and still arrives last.
  EXPECT_EQ((std::vector<std::string>{"file", "attachments[]", "alpha", "attachment_oversized",
                                      "filename", "my_qv_username", "timestamp", "token", "zeta"}),
            seen.PartNames());
  ASSERT_NE(nullptr, seen.Part("file"));
  // The server gets the base name only, without the local directory.
  EXPECT_EQ("debug.dat", seen.Part("file")->filename);
  EXPECT_EQ(bundleBytes, seen.Part("file")->content);
  EXPECT_EQ("report.txt", seen.Part("attachments[]")->filename);
  EXPECT_EQ(reportBytes, seen.Part("attachments[]")->content);
  EXPECT_EQ("debug.dat", seen.Field("filename"));
  EXPECT_EQ("", seen.Field("my_qv_username"));
  EXPECT_EQ(ExpectedToken("", seen.Field("timestamp")), seen.Field("token"));
}

TEST_F(SupportClientTest, VerdictFollowsTheJsonBodyOnly) {
  const std::string huge(20 * 1024 * 1024, 'x');
  // The HTTP status does not count: a 500 whose body says success is still a success. A refusal
  // with a code sets the message, to a text key for the number 1 and to nothing for other codes or
  // a code sent as text. Without a code, or with an unreadable body, the caller's text stays. Code
  // -1 is also the end row of gErrorCodeMap, whose key is null, so it must come out as an empty
  // message.
  struct Case {
    const char* name;
    StandinReply reply;
    int rc;
    std::string message;  // "unchanged" keeps the caller's text
  } cases[] = {
      {"plain success", StandinReply::Text("{\"success\": true}"), 0, ""},
      {"success with message", StandinReply::Text("{\"success\": true, \"message\": \"Thanks\"}"),
       0, "Thanks"},
      {"numeric message", StandinReply::Text("{\"success\": true, \"message\": 42}"), 0, "42"},
      {"HTTP error status", StandinReply::Text("{\"success\": true}", 500), 0, ""},
      {"success as text", StandinReply::Text("{\"success\": \"true\"}"), -1, "unchanged"},
      {"refused, code 1", StandinReply::Text("{\"success\": false, \"code\": 1}"), -1,
       "support_center:error_attach_too_big"},
      {"refused, unknown code", StandinReply::Text("{\"success\": false, \"code\": 5}"), -1, ""},
      {"refused, code -1", StandinReply::Text("{\"success\": false, \"code\": -1}"), -1, ""},
      {"refused, code as text", StandinReply::Text("{\"success\": false, \"code\": \"1\"}"), -1,
       ""},
      {"refused, no code", StandinReply::Text("{\"success\": false}"), -1, "unchanged"},
      {"not JSON", StandinReply::Text("<html>busy</html>", 503), -1, "unchanged"},
      {"truncated", StandinReply::Text("{\"success\": tr"), -1, "unchanged"},
      {"an array", StandinReply::Text("[true]"), -1, "unchanged"},
      {"a number", StandinReply::Text("1"), -1, "unchanged"},
      {"empty body", StandinReply::Text(""), -1, "unchanged"},
      {"deep nesting", StandinReply::Text(std::string(100000, '[')), -1, "unchanged"},
      // The server's answers have always been read leniently; that stays.
      {"comments in the answer", StandinReply::Text("{\"success\": /* queued */ true} // cached"),
       0, ""},
      {"text after the answer", StandinReply::Text("{\"success\": true}\n<!-- 3 ms -->"), 0, ""},
      {"success named twice, the last counts",
       StandinReply::Text("{\"success\": false, \"success\": true}"), 0, ""},
      {"huge refusal",
       StandinReply::Text("{\"success\": false, \"code\": 1, \"pad\": \"" + huge + "\"}"), -1,
       "support_center:error_attach_too_big"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server().SetReply(veldtest::kSupportCreatePath, c.reply);
    Json::Value params = Params({{"subject", "s"}});
    // Set again for each case, so that text left by the previous one cannot pass for an untouched
    // message.
    std::string message = "unchanged";
    EXPECT_EQ(c.rc, PostSupportForm(params, "", {}, message));
    EXPECT_EQ(c.message, message);
  }
  // A refusal is logged with what the server said, cut to a sane length.
  for (const auto& line : LoggedStartingWith("failed to send form server resp: ")) {
    // The log is not cleared between the cases, so this covers the refusals above together,
    // including the one padded to more than 20 MiB.
    EXPECT_LT(line.text.size(), 9000u) << line.text.substr(0, 100);
  }
}

TEST_F(SupportClientTest, ServerTextReachesSyslogEscapedInOneRecord) {
  // A line feed in the server's answer must neither end the record early
  // nor start one that looks like another program's.
  const std::string forged = "\nDec 23 10:00:00 nas sshd[1]: Accepted password for root";
  // Each control byte becomes four visible characters: a backslash, "x" and two hex digits.
  const std::string shown = "\\x0aDec 23 10:00:00 nas sshd[1]: Accepted password for root";
  // A long answer is cut between two escapes, never inside one.
  const std::string manyLines = "<pre>" + std::string(5000, '\n') + "</pre>";
  std::string escapedLines;
  // Adds escapes while a whole one still fits after the 5 characters of "<pre>". With a limit of
  // 20, three would fit, giving 5 + 12 = 17 characters, because a fourth would reach 21. The size
  // logged at the end counts the raw answer: 5 + 5000 + 6 = 5011 bytes.
  while (5 + escapedLines.size() + 4 <= supportform::form::kMaxLoggedServerText)
    escapedLines += "\\x0a";
  // The prefix shows how far the answer got. The first case holds a raw line feed inside a JSON
  // string and is still parsed, so it is logged as a refusal; the other two fail in the parser.
  struct Case {
    const char* name;
    std::string answer;
    std::string logged;  // after "main:<line> "
  } cases[] = {
      {"refusal whose message holds a line feed",
       "{\"success\": false, \"message\": \"busy" + forged + "\"}",
       "failed to send form server resp: {\"success\": false, \"message\": \"busy" + shown + "\"}"},
      {"not JSON", "<html>\r" + forged + "</html>",
       "failed to parse server resp: <html>\\x0d" + shown + "</html>"},
      {"many line feeds", manyLines,
       "failed to parse server resp: <pre>" + escapedLines + "... (5011 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Log().Clear();
    Server().SetReply(veldtest::kSupportCreatePath, StandinReply::Text(c.answer));
    Json::Value params = Params({{"subject", "s"}});
    std::string message;
    EXPECT_EQ(-1, PostSupportForm(params, "", {}, message));
    EXPECT_EQ(1u, Log().FindUnit("main", c.logged).size()) << Log().Dump();
    // Looks at every record of the case, not just the one matched above, so no other line may
    // carry a raw line break either.
    for (const std::string& text : Log().Texts())
      EXPECT_EQ(std::string::npos, text.find_first_of("\r\n")) << text;
  }
}

TEST_F(SupportClientTest, UnreachableServerGetsSixAttemptsOneSecondApart) {
  UseServerUrl(UnreachableUrl());
  Json::Value params = Params({{"subject", "s"}});
  std::string message = "unchanged";
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(-1, PostSupportForm(params, "", {}, message));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ("unchanged", message);
  // Six attempts have five one-second waits between them, so about 5 seconds; 4.9 allows for timer
  // rounding. The upper bound is loose so that a slow machine still passes.
  EXPECT_GE(seconds, 4.9);
  EXPECT_LT(seconds, 15.0);
  std::vector<veldtest::LogLine> lines = LoggedStartingWith("curl_easy_perform() failed: ");
  ASSERT_EQ(6u, lines.size()) << Log().Dump();
  // The counter gives the attempts still left: the first failure logs retry:5 and the sixth
  // retry:0.
  for (int i = 0; i < 6; ++i) {
    // The line ends in a line feed after the counter.
    const std::string suffix =
        "Couldn't connect to server (7) retry:" + std::to_string(5 - i) + "\n";
    const std::string& text = lines[i].text;
    // The size is tested first because the subtraction is unsigned and would wrap for a text
    // shorter than the suffix.
    EXPECT_TRUE(text.size() >= suffix.size() &&
                text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0)
        << text;
    EXPECT_EQ(LOG_ERR, lines[i].severity);
  }
}

TEST_F(SupportClientTest, ClosedConnectionIsRetriedAndFails) {
  Server().SetReply(veldtest::kSupportCreatePath, StandinReply::Close());
  Json::Value params = Params({{"subject", "s"}});
  std::string message = "unchanged";
  EXPECT_EQ(-1, PostSupportForm(params, "", {}, message));
  EXPECT_EQ("unchanged", message);
  // The server records the request before it drops the connection, so every retry sends the whole
  // form again and it sees six copies.
  EXPECT_EQ(6u, Server().Requests().size());
  EXPECT_EQ(6u, LoggedStartingWith("curl_easy_perform() failed: ").size()) << Log().Dump();
}

TEST_F(SupportClientTest, UntrustedCertificateIsNeverSentTo) {
  std::unique_ptr<veldtest::StandinServer> untrusted = StartUntrustedServer();
  ASSERT_NE(nullptr, untrusted);
  UseServerUrl(untrusted->BaseUrl());
  Json::Value params = Params({{"subject", "s"}});
  std::string message;
  EXPECT_EQ(-1, PostSupportForm(params, "", {}, message));
  // Verification fails during the TLS handshake, before any HTTP data is sent, so the server
  // records nothing.
  EXPECT_TRUE(untrusted->Requests().empty());
  std::vector<veldtest::LogLine> lines = LoggedStartingWith("curl_easy_perform() failed: ");
  // A failed verification is retried like any other transfer error. 60 is libcurl's code for a
  // peer certificate that could not be verified.
  ASSERT_EQ(6u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].text.find("(60)")) << lines[0].text;
}

TEST_F(SupportClientTest, MissingSettingsFailBeforeAnyAttempt) {
  struct Case {
    const char* name;
    const char* accountConf;  // null: absent
    const char* formConf;
    const char* logged;
  } cases[] = {
      {"no form key", "base_url=\"URL\"\n", "", "no form_key in /etc/veld/supportform.conf: "},
      {"short form key", "base_url=\"URL\"\n", "form_key=\"short\"\n",
       "form_key in /etc/veld/supportform.conf must be 16 visible ASCII characters (no blanks)"},
      {"no server URL", nullptr, "form_key=\"Vt3stF0rmK3y!#42\"\n",
       "no support server: neither base_url in /etc/veld/account.conf nor default_account_url in "
       "/etc/veld/supportform.conf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Log().Clear();
    // Removed for every case, so that a null accountConf really means that the file is absent.
    veldtest::RemoveAll(VELD_ACCOUNT_CONF);
    if (c.accountConf) {
      std::string text = c.accountConf;
      // The server's address is known only at run time, so it replaces the placeholder. The search
      // is case-sensitive and passes over the "url" in base_url.
      text.replace(text.find("URL"), 3, Server().BaseUrl());
      veldtest::WriteFile(VELD_ACCOUNT_CONF, text);
    }
    veldtest::WriteFile(supportform::kModuleSettingsFile, c.formConf);
    Json::Value params = Params({{"subject", "s"}});
    std::string message = "unchanged";
    EXPECT_EQ(-1, PostSupportForm(params, "", {}, message));
    EXPECT_EQ("unchanged", message);
    EXPECT_TRUE(Logged(c.logged)) << Log().Dump();
    // Settings errors end the call at once and do not go through the retry loop.
    EXPECT_TRUE(LoggedStartingWith("curl_easy_perform() failed: ").empty());
  }
  EXPECT_TRUE(Server().Requests().empty());
}

TEST_F(SupportClientTest, DefaultAccountUrlSettingIsUsedWithoutAccountConf) {
  veldtest::RemoveAll(VELD_ACCOUNT_CONF);
  // The form key must be present here as well, since the client refuses to send without a valid
  // one.
  veldtest::WriteFile(supportform::kModuleSettingsFile, std::string("form_key=\"") + kFormKey +
                                                            "\"\ndefault_account_url=\"" +
                                                            Server().BaseUrl() + "\"\n");
  Json::Value params = Params({{"subject", "s"}});
  std::string message;
  EXPECT_EQ(0, PostSupportForm(params, "", {}, message)) << Log().Dump();
  EXPECT_EQ(1u, Server().Requests().size());
}

TEST_F(SupportClientTest, Md5HexMatchesOpenssl) {
  // The inputs cover empty text, a zero byte in the middle, a byte above 0x7f and data much longer
  // than one MD5 block. The explicit length of 4 keeps what follows the zero byte.
  for (const std::string& text :
       {std::string(), std::string("abc"), std::string("a\0b\xff", 4), std::string(100000, 'z')}) {
    std::string hex;
    GetMD5Hex(text, hex);
    EXPECT_EQ(OpensslMd5(text), hex) << text.size() << " bytes";
  }
}

}  // namespace
}  // namespace formtest
