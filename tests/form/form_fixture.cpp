#include "form_fixture.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <veld/account.h>
#include <veld/sys.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "form/form_names.h"
#include "module/SupportForm.h"

namespace formtest {

const char kFormKey[] = "Vt3stF0rmK3y!#42";

veldtest::TestCA* FormTest::ca_ = nullptr;
veldtest::CertKey* FormTest::cert_ = nullptr;
veldtest::StandinServer* FormTest::server_ = nullptr;

std::string OpensslMd5(const std::string& text) {
  const std::string input = "/tmp/formtest-md5-input";
  veldtest::WriteFile(input, text);
  std::string out;
  // With -r the program prints the digest, a space and then the file name, so the text before the
  // first space is the hex digest. The input path is fixed, and each call overwrites it.
  EXPECT_EQ(0, veldtest::RunProgram({"/usr/bin/openssl", "dgst", "-md5", "-r", input}, &out));
  return out.substr(0, out.find(' '));
}

std::string ExpectedToken(const std::string& user, const std::string& timestamp) {
  // The outer digest covers 80 characters: two 32-character hex digests and the 16-character key.
  // The token is the first half of that result.
  return OpensslMd5(OpensslMd5(user) + OpensslMd5(timestamp) + kFormKey).substr(0, 16);
}

void FormTest::SetUpTestSuite() {
  // Checked before anything else, because the next steps change which certificates are trusted and
  // SetUp writes device configuration files.
  ASSERT_TRUE(veldtest::InsideSandbox());
  ca_ = new veldtest::TestCA(veldtest::TestCA::Create());
  cert_ = new veldtest::CertKey(ca_->Issue());
  ASSERT_TRUE(veldtest::TrustOnlyInSandbox(ca_->CertPem()));
  server_ = new veldtest::StandinServer(*cert_);
  ASSERT_TRUE(server_->Start());
}

void FormTest::TearDownTestSuite() {
  delete server_;
  delete cert_;
  delete ca_;
  server_ = nullptr;
  cert_ = nullptr;
  ca_ = nullptr;
}

void FormTest::SetUp() {
  DeviceTest::SetUp();
  // The server outlives the single test, so replies and recorded requests of the previous test
  // would otherwise show up in this one.
  server_->ClearReplies();
  server_->ClearRequests();
  UseServerUrl(server_->BaseUrl());
  veldtest::WriteFile(supportform::kModuleSettingsFile,
                      std::string("form_key=\"") + kFormKey + "\"\n");
  notifier_ = InstallStandin(supportform::form::kNotifierProgram);
}

void FormTest::UseServerUrl(const std::string& url) {
  veldtest::WriteFile(VELD_ACCOUNT_CONF, "base_url=\"" + url + "\"\n");
}

std::string FormTest::StoreUpload(const std::string& content, VELD::RequestContext& context) {
  static std::atomic<int> n{0};
  // The process id and the counter keep paths apart between processes and between calls, for
  // example uploads/req812-1 and then uploads/req812-2.
  std::string path = VELD::GetStateDir() + "/uploads/req" + std::to_string(getpid()) + "-" +
                     std::to_string(++n) + "/attach_file";
  veldtest::WriteFile(path, content, 0600);
  context.uploadedFiles.push_back(path);
  return path;
}

std::unique_ptr<veldtest::HandlerResult> FormTest::CallUpload(const Json::Value& params,
                                                              const VELD::RequestContext& context) {
  return veldtest::CallHandler(SupportFormUpload, params, context);
}

bool FormTest::WaitNotifications(size_t count, int timeoutMs) {
  // The check comes before the sleep, so a timeout of 0 still looks once. A timeout of 100 looks
  // at 0, 50 and 100 ms and gives up after about 150 ms.
  for (int waited = 0; waited <= timeoutMs; waited += 50) {
    if (notifier_.Calls().size() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool FormTest::WaitGone(const std::string& path, int timeoutMs) {
  for (int waited = 0; waited <= timeoutMs; waited += 50) {
    if (!veldtest::Exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::vector<veldtest::LogLine> LoggedStartingWith(const std::string& prefix) {
  std::vector<veldtest::LogLine> found;
  for (const veldtest::LogLine& line : veldtest::Syslog().Lines()) {
    const std::string& text = line.text;
    if (text.compare(0, 5, "main:") != 0) continue;
    // In "main:120 Failed" the number starts at 5 and the scan stops at 8, so the message is
    // compared from 9. Stopping at 5 means there was no number, and npos means nothing follows it.
    size_t digits = text.find_first_not_of("0123456789", 5);
    if (digits == std::string::npos || digits == 5 || text[digits] != ' ') continue;
    if (text.compare(digits + 1, prefix.size(), prefix) == 0) found.push_back(line);
  }
  return found;
}

bool Logged(const std::string& prefix) { return !LoggedStartingWith(prefix).empty(); }

std::string JsonText(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

std::string UnreachableUrl() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(addr);
  // The port is still zero here, so the system picks a free one, which getsockname reads back. The
  // socket never listens, so a connection is refused.
  EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
  EXPECT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size));
  close(fd);
  return "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

std::unique_ptr<veldtest::StandinServer> StartUntrustedServer() {
  veldtest::TestCA otherCa = veldtest::TestCA::Create("Unknown CA");
  auto server = std::make_unique<veldtest::StandinServer>(otherCa.Issue());
  if (!server->Start()) server.reset();
  return server;
}

Json::Value Params(const std::vector<std::pair<std::string, std::string>>& pairs) {
  Json::Value params(Json::objectValue);
  // A name given twice keeps its last value, and an empty list gives an empty object, not null.
  for (const auto& p : pairs) params[p.first] = p.second;
  return params;
}

}  // namespace formtest
