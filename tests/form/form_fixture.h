// Fixture of the support form tests: a device with the module's settings,
// a stand-in HTTPS support/account server trusted through the sandbox's CA
// bundle, the notifier stand-in, and helpers for stored uploads.
#ifndef FORMTEST_FORM_FIXTURE_H_
#define FORMTEST_FORM_FIXTURE_H_

#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "standin_server.h"

namespace formtest {

extern const char kFormKey[];  // the test's 16-character form constant

// MD5 hex of `text` computed by the openssl program, independent of the
// module's own digest code.
std::string OpensslMd5(const std::string& text);
// The token the support server expects, computed with OpensslMd5.
std::string ExpectedToken(const std::string& user, const std::string& timestamp);

class FormTest : public veldtest::DeviceTest {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  static veldtest::StandinServer& Server() { return *server_; }
  // Points both the account library and the module's default at `url`.
  static void UseServerUrl(const std::string& url);
  // A stored upload of this request: a file in a directory of its own in
  // the host's upload area; `context` lists it.
  static std::string StoreUpload(const std::string& content, VELD::RequestContext& context);
  // Runs the upload handler; a background process made by it ends here.
  static std::unique_ptr<veldtest::HandlerResult> CallUpload(
      const Json::Value& params, const VELD::RequestContext& context = VELD::RequestContext());
  // Waits until the notifier ran `count` times; false on timeout.
  bool WaitNotifications(size_t count, int timeoutMs);
  // Waits until `path` no longer exists; false on timeout.
  static bool WaitGone(const std::string& path, int timeoutMs);

  veldtest::Standin notifier_;

 private:
  static veldtest::TestCA* ca_;
  static veldtest::CertKey* cert_;
  static veldtest::StandinServer* server_;
};

// The module's log lines ("main:<line> " + text) whose text starts with
// `prefix`, in arrival order.
std::vector<veldtest::LogLine> LoggedStartingWith(const std::string& prefix);
bool Logged(const std::string& prefix);
// JSON text of a value (for stand-in answers that quote odd texts).
std::string JsonText(const Json::Value& value);

// An https URL on 127.0.0.1 where nothing listens (connection refused).
std::string UnreachableUrl();
// A started stand-in server whose certificate comes from a CA that nothing
// trusts; null when it cannot start.
std::unique_ptr<veldtest::StandinServer> StartUntrustedServer();

// A JSON object from name/value text pairs.
Json::Value Params(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace formtest

#endif  // FORMTEST_FORM_FIXTURE_H_
