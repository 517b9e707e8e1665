// What a call needs beyond a login, over HTTP against the real host with
// the support centre's modules: the support centre only for
// administrators, changes of state only by a POST that the page itself
// sent, and no body read before the login is known.
#include <time.h>
#include <unistd.h>

#include "host_fixture.h"

namespace {

using hosttest::Form;
using hosttest::HttpReply;
using hosttest::kEntry;

const char kArchive[] = "/tmp/@tmp/SupportFormAttach7.zip";

struct ApiMethod {
  const char* api;
  const char* method;
};

const char kService[] = "VELD.Core.SupportForm.Service";
const char kLog[] = "VELD.Core.SupportForm.Log";
const char kForm[] = "VELD.Core.SupportForm.Form";
const char kBundle[] = "VELD.Core.SupportForm.Bundle";

// Every method of the support centre's four APIs.
const ApiMethod kSupportCentre[] = {
    {kService, "get"},     {kService, "set"},    {kService, "set_log_gen"}, {kForm, "get"},
    {kForm, "upload"},     {kLog, "download"},   {kLog, "collect"},         {kLog, "status"},
    {kLog, "polling"},     {kBundle, "list"},    {kBundle, "delete"},       {kBundle, "cancel"},
    {kBundle, "manifest"}, {kBundle, "outcome"}, {kBundle, "check"},        {kBundle, "history"},
};

// The methods that change the device or start work.
const ApiMethod kStateChanging[] = {
    {kService, "set"},
    {kService, "set_log_gen"},
    {kLog, "collect"},
    {kForm, "upload"},
    {kBundle, "delete"},
    {kBundle, "cancel"},
    {"VELD.API.Auth.Key", "grant"},
};

// Parameters with which each method would change something.
std::map<std::string, std::string> Params(const ApiMethod& m) {
  std::map<std::string, std::string> params = {
      {"api", m.api}, {"version", "1"}, {"method", m.method}};
  if (std::string(m.api) == "VELD.API.Auth.Key") {
    params["version"] = "7";
    params["allow_api"] = kLog;
    params["allow_methods"] = "[\"collect\"]";
  }
  params["enable_support_channel"] = "true";
  params["filter_txo"] = "true";
  params["path"] = kArchive;
  return params;
}

int ErrorCode(const HttpReply& reply) { return reply.Json()["error"]["code"].asInt(); }

class HostRightsTest : public hosttest::DeviceWithArchiveTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    PlantSlowCollectorAndArchive(kArchive);
    host_.Start(2);
  }

  // What the calls could change: settings, keys, bundles, running collects.
  std::string DeviceState() {
    Json::Value list = host_.Call(kBundle, 1, "list");
    return veldtest::ReadFile("/etc/veldinfo.conf") + "|" +
           veldtest::ReadFile("/etc/veld/supportform.conf") + "|" +
           std::to_string(hosttest::Entries(std::string(hosttest::kStateDir) + "/keys")) + "|" +
           std::to_string(veldtest::Exists(kArchive)) + "|" +
           std::to_string(list["data"]["running"].size());
  }

  // A session or an access key of user guest, as the host stores them.
  std::string GuestSession() {
    std::string id(64, 'b');
    Json::Value record(Json::objectValue);
    record["user"] = "guest";
    record["lang"] = "enu";
    record["expires"] = static_cast<Json::Int64>(time(nullptr) + 3600);
    veldtest::WriteFile(std::string(hosttest::kStateDir) + "/sessions/" + id,
                        record.toStyledString(), 0600);
    return "Cookie: veld_sid=" + id;
  }
  std::string GuestKey(const ApiMethod& m) {
    std::string tid(64, 'c');
    Json::Value record(Json::objectValue);
    record["user"] = "guest";
    record["api"] = m.api;
    record["methods"].append(m.method);
    record["expires"] = static_cast<Json::Int64>(time(nullptr) + 3600);
    veldtest::WriteFile(std::string(hosttest::kStateDir) + "/keys/" + tid + ".json",
                        record.toStyledString(), 0600);
    return tid;
  }

  hosttest::Host host_;
};

TEST_F(HostRightsTest, OnlyAdministratorsReachTheSupportCentre) {
  GuestKey(kSupportCentre[0]);  // the one key file the guest's calls use
  const std::string before = DeviceState();
  const std::string origin = host_.PageOrigin();
  const std::string guest = GuestSession();
  for (const ApiMethod& m : kSupportCentre) {
    std::map<std::string, std::string> params = Params(m);
    EXPECT_EQ(105, ErrorCode(host_.PostForm(Form(params), {origin, guest})))
        << m.api << " " << m.method << " with a guest session";
    params["tid"] = GuestKey(m);
    EXPECT_EQ(105, ErrorCode(host_.PostForm("", {origin}, kEntry + ("?" + Form(params)))))
        << m.api << " " << m.method << " with a guest key";
  }
  EXPECT_EQ(before, DeviceState()) << "a guest changed the device";

  // Other APIs stay open to every user; the administrator reaches all.
  Json::Value echo =
      host_
          .PostForm(Form({{"api", "Test.Host"}, {"version", "1"}, {"method", "facts"}}),
                    {origin, guest})
          .Json();
  EXPECT_TRUE(echo["success"].asBool()) << echo;
  for (const ApiMethod& m : kSupportCentre) {
    if (std::string(m.method) == "download") continue;  // answers a file, not JSON
    EXPECT_NE(105, host_.Call(m.api, 1, m.method)["error"]["code"].asInt())
        << m.api << " " << m.method;
  }
}

TEST_F(HostRightsTest, StateChangesComeOnlyByAPostThePageSent) {
  const std::string session = host_.LogIn();
  const std::string before = DeviceState();
  struct Way {
    const char* name;
    bool post;
    std::vector<std::string> headers;
  } refused[] = {
      {"GET with the session (an image, a link, a frame)", false, {session}},
      {"GET with the bearer token", false, {host_.Bearer()}},
      {"POST with the session, no Origin", true, {session}},
      {"POST with the session from another site", true, {session, "Origin: http://evil.example"}},
      {"POST with the session from another port", true, {session, "Origin: http://127.0.0.1:8443"}},
      {"POST with the session, same-origin but no page header",
       true,
       {session, "Sec-Fetch-Site: same-origin"}},
      {"POST with the session, page header from another port",
       true,
       {session, "Sec-Fetch-Site: same-site", "X-Veld-Request: 1"}},
      {"POST with the session, page header only", true, {session, "X-Veld-Request: 1"}},
  };
  for (const ApiMethod& m : kStateChanging) {
    std::string form = Form(Params(m));
    for (const Way& way : refused) {
      HttpReply reply = way.post ? host_.PostForm(form, way.headers)
                                 : host_.Get(std::string(kEntry) + "?" + form, way.headers);
      EXPECT_EQ(106, ErrorCode(reply)) << m.api << " " << m.method << ": " << way.name;
    }
  }
  EXPECT_EQ(before, DeviceState()) << "a refused call changed the device";

  // Read-only methods stay GET; the page's own calls and a script's POST
  // with the bearer token go through.
  EXPECT_TRUE(host_
                  .Get(std::string(kEntry) + "?" +
                           Form({{"api", kService}, {"version", "1"}, {"method", "get"}}),
                       {session})
                  .Json()["success"]
                  .asBool());
  struct Allowed {
    const char* name;
    std::vector<std::string> headers;
  } allowed[] = {
      {"the page, with Origin", {session, host_.PageOrigin()}},
      {"the page, where the browser left Origin out",
       {session, "Sec-Fetch-Site: same-origin", "X-Veld-Request: 1"}},
      {"a script with the bearer token", {host_.Bearer()}},
  };
  for (const Allowed& a : allowed) {
    Json::Value answer = host_
                             .PostForm(Form({{"api", kService},
                                             {"version", "1"},
                                             {"method", "set_log_gen"},
                                             {"filter_txo", "true"}}),
                                       a.headers)
                             .Json();
    EXPECT_TRUE(answer["success"].asBool()) << a.name << ": " << answer;
  }
  EXPECT_NE(before, DeviceState()) << "the allowed calls changed a log source";
}

// Without a login (or, on a session, without the page's proof) the answer
// comes before the body: the client has sent a few bytes of 8 MB.
TEST_F(HostRightsTest, NoBodyIsReadBeforeTheLoginIsKnown) {
  const std::string session = host_.LogIn();
  struct Case {
    const char* name;
    std::string headers;
    int code;
  } cases[] = {
      {"no login", "", 105},
      {"session without the page's proof", session + "\r\n", 106},
  };
  for (const Case& c : cases) {
    std::string reply;
    EXPECT_TRUE(
        host_.Exchange({"POST /webapi/entry.cgi?api=Test.Host&version=1&method=echo HTTP/1.1\r\n"
                        "Host: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n" +
                        c.headers + "Content-Length: 8000000\r\n\r\nmarker=x&"},
                       &reply, 3000))
        << c.name << ": the host waits for the body";
    size_t body = reply.find("\r\n\r\n");
    ASSERT_NE(std::string::npos, body) << c.name << ": " << reply;
    EXPECT_EQ(c.code, veldtest::ParseJson(reply.substr(body + 4))["error"]["code"].asInt())
        << c.name << ": " << reply;
  }
}

}  // namespace
