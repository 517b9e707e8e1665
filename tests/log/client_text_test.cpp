// Client text in log messages: control bytes shown escaped, so a line feed
// in a request can neither end a syslog record early nor forge another one.
#include <unistd.h>

#include "log/bundle.h"
#include "log_test_support.h"
#include "module/SupportForm.h"
#include "module/log_text.h"
#include "module/package_info.h"

using supportform::LogSafeText;

namespace {

TEST(LogSafeTextTest, OnlyControlBytesAreEscaped) {
  struct Case {
    std::string text;
    std::string logged;
  } cases[] = {
      {"", ""},
      {"/volume1/@tmp/SupportFormAttach1.zip", "/volume1/@tmp/SupportFormAttach1.zip"},
      {"a\nb", "a\\x0ab"},
      {"\r\t\x1b[31m", "\\x0d\\x09\\x1b[31m"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x1f\x20\x7e\x7f", "\\x1f ~\\x7f"},
      {"back\\slash \\x0a", "back\\slash \\x0a"},                      // kept as sent
      {"gr\xc3\xbc\xc3\x9f \xff\x80", "gr\xc3\xbc\xc3\x9f \xff\x80"},  // bytes from 0x80 kept
  };
  for (const Case& c : cases) EXPECT_EQ(c.logged, LogSafeText(c.text)) << c.logged;
}

class ClientTextLogTest : public logtest::CollectorsTest {};

TEST_F(ClientTextLogTest, RequestTextReachesSyslogEscaped) {
  const std::string forged = "/x\nDec 23 10:00:00 nas sshd[1]: Accepted password for root";
  const std::string shown = "/x\\x0aDec 23 10:00:00 nas sshd[1]: Accepted password for root";
  // A package reached through a link whose name holds a line feed, with a
  // failing collector: the upload's package directory and the INFO path.
  InstallStandin(logtest::kAppCollector, logtest::WritesFile("app.log", 1));
  ASSERT_EQ(0, symlink("/var/packages/App", "/var/packages/App\nlink"));
  veldtest::MakeDirs("/var/packages/Bad\nId");
  veldtest::WriteFile("/var/packages/Bad\nId/INFO", "log_collector=\"/opt/App/bin/collect\"\n");
  const std::string work = "/volume1/@tmp/SupportFormAttach" + std::to_string(getpid());
  struct Case {
    const char* name;
    std::function<void()> act;
    std::string message;  // after "main:<line> "
  } cases[] = {
      {"download path",
       [&] {
         Json::Value params(Json::objectValue);
         params["path"] = forged;
         veldtest::CallHandler(SupportFormDownloadLog, params);
       },
       "fail to verify the path: " + shown},
      {"status task id",
       [&] {
         Json::Value params(Json::objectValue);
         params["task_id"] = "t\r\nid";
         veldtest::CallHandler(SupportFormCollectLogStatus, params);
       },
       "Internal error task_id=t\\x0d\\x0aid"},
      {"package id leading elsewhere",
       [] {
         std::string value;
         ReadPackageInfoKey("App\nlink", value, "log_collector");
       },
       "info_path & realpath differ, /var/packages/App\\x0alink/INFO /var/packages/App/INFO"},
      {"upload package directory",
       [] {
         std::string out;
         PrepareUploadLogFile(out, "Bad\nId");
       },
       std::string("Fail to do log collector ") + logtest::kAppCollector + " " + work +
           "/Bad\\x0aId"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Log().Clear();
    c.act();
    EXPECT_TRUE(Log().HasUnit("main", c.message)) << Log().Dump();
    for (const std::string& text : Log().Texts()) {
      EXPECT_EQ(std::string::npos, text.find_first_of("\r\n")) << text;
    }
  }
}

}  // namespace
