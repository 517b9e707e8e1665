// libveldaccount against the stand-in account server.
#include <string.h>
#include <veld/account.h>
#include <veld/sys.h>

#include "form_fixture.h"

namespace formtest {
namespace {

class AccountLibraryTest : public FormTest {
 protected:
  static int Auth(const char* user, const char* password, VELD_MYQV_RESPONSE* record) {
    memset(record, 0, sizeof(*record));
    return VELDPaymentHTTPSAuth(user, password, "ger", record);
  }
  std::unique_ptr<VELD_MYQV_RESPONSE> record_{new VELD_MYQV_RESPONSE()};
};

TEST_F(AccountLibraryTest, ServerConfigReadsBaseUrl) {
  struct Case {
    const char* name;
    const char* file;  // null: absent
    int rc;
    const char* url;
  } cases[] = {
      {"absent file", nullptr, -1, "untouched"},
      {"no key", "other=\"x\"\n", -1, "untouched"},
      {"empty value", "base_url=\"\"\n", -1, "untouched"},
      {"value", "base_url=\"https://acct.example:8443\"\n", 0, "https://acct.example:8443"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    veldtest::RemoveAll(VELD_ACCOUNT_CONF);
    if (c.file) veldtest::WriteFile(VELD_ACCOUNT_CONF, c.file);
    VELD_MYQV_SERVER_CONFIG config;
    // The marker text proves that a failed read leaves the caller's buffer alone: all three -1
    // rows expect it back, even the one with an empty value.
    snprintf(config.szBaseUrl, sizeof(config.szBaseUrl), "untouched");
    EXPECT_EQ(c.rc, VELDMYQVServerConfigGet(&config));
    EXPECT_STREQ(c.url, config.szBaseUrl);
  }
}

TEST_F(AccountLibraryTest, PostsCredentialsAndReturnsTheReply) {
  Server().SetReply(veldtest::kAccountAuthPath,
                    veldtest::StandinReply::Text("{\"result\": {\"code\": \"bad\"}}", 403));
  // In a form body & and = separate fields, + stands for a space and % starts an escape, so a
  // password sent unencoded would arrive split or altered.
  const char password[] = "p&ss=w\xc3\xb6rd +%";
  // An HTTP 403 still returns 0: the return value covers the exchange, and the server's verdict is
  // read from the record.
  ASSERT_EQ(0, Auth("frank@example.com", password, record_.get()));
  EXPECT_STREQ("{\"result\": {\"code\": \"bad\"}}", record_->szResponse);
  EXPECT_EQ(403, record_->httpStatus);
  ASSERT_EQ(1u, Server().Requests().size());
  const veldtest::RecordedRequest seen = Server().Requests()[0];
  EXPECT_EQ("/api/account/auth", seen.path);
  EXPECT_EQ((std::vector<std::string>{"username", "password", "lang"}), seen.FieldNames());
  EXPECT_EQ("frank@example.com", seen.Field("username"));
  EXPECT_EQ(password, seen.Field("password"));
  EXPECT_EQ("ger", seen.Field("lang"));
}

TEST_F(AccountLibraryTest, OverlongReplyIsCut) {
  Server().SetReply(veldtest::kAccountAuthPath,
                    veldtest::StandinReply::Text(std::string(200000, 'r')));
  ASSERT_EQ(0, Auth("u", "p", record_.get()));
  // The exact length shows that the buffer is filled up to its last byte, which holds the
  // terminating zero.
  EXPECT_EQ(sizeof(record_->szResponse) - 1, strlen(record_->szResponse));
}

TEST_F(AccountLibraryTest, FailuresDescribeWithoutThePassword) {
  std::unique_ptr<veldtest::StandinServer> untrusted = StartUntrustedServer();
  ASSERT_NE(nullptr, untrusted);
  struct Case {
    const char* name;
    std::string url;  // "" : no account.conf
    const char* described;
  } cases[] = {
      {"not configured", "", "account check: no base_url in /etc/veld/account.conf"},
      {"nothing listens", UnreachableUrl(), "Couldn't connect to server (7)"},
      {"untrusted certificate", untrusted->BaseUrl(), "(60)"},
      {"plain http", "http://127.0.0.1:" + std::to_string(Server().Port()), "(1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    veldtest::RemoveAll(VELD_ACCOUNT_CONF);
    if (!c.url.empty()) UseServerUrl(c.url);
    EXPECT_GT(0, Auth("grace", "TopSecret#1", record_.get()));
    EXPECT_NE(nullptr, strstr(record_->szResponse, c.described)) << record_->szResponse;
    EXPECT_EQ(nullptr, strstr(record_->szResponse, "TopSecret"));
    // The error state tells a failed request from a missing setting and
    // names the URL asked.
    EXPECT_EQ(c.url.empty() ? VLIBC_ERR_FILE_OPEN : VLIBC_ERR_HTTPS, VLIBCErrGet());
    if (!c.url.empty()) {
      EXPECT_EQ(c.url + VELD_ACCOUNT_AUTH_PATH, VLIBCErrorGetSubject());
    }
  }
  // Both servers were listening, so the empty lists show that the certificate and plain http rows
  // failed before a request carrying the password was delivered.
  EXPECT_TRUE(untrusted->Requests().empty());
  EXPECT_TRUE(Server().Requests().empty());
  EXPECT_EQ(std::string::npos, Log().Dump().find("TopSecret"));
}

}  // namespace
}  // namespace formtest
