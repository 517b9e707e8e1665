// VELD.API.Auth.Key grant through APIRunner::Exec, AuthKeyAllows, and the
// in-process registry's answers for unknown APIs, methods and versions.
#include <time.h>

#include "harness.h"

namespace {

// Obtains keys through the same in-process call a client's request would reach, then tests what
// they permit. Grant runs the grant method with the parameters from GrantParams and returns the
// new key's tid; the tests pass that to AuthKeyAllows or open keys/<tid>.json in the state
// directory. SetUp empties that directory, so no key outlives its test. The last test registers
// handlers of its own to check how Exec reports results, exceptions and missing targets.
const char kStateDir[] = "/run/webapi-auth-test";

Json::Value GrantParams(const char* api, std::vector<std::string> methods) {
  Json::Value params(Json::objectValue);
  params["allow_api"] = api;
  params["allow_methods"] = Json::Value(Json::arrayValue);
  for (const std::string& m : methods) params["allow_methods"].append(m);
  return params;
}

// Exec returning 0 means only that a handler was reached; whether it granted a key is in the
// reply's success member, so both are checked. EXPECT is used because ASSERT cannot return from a
// function with a value.
std::string Grant(const Json::Value& params, const char* user = "admin") {
  Json::Value reply;
  EXPECT_EQ(0, VELD::APIRunner::Exec(reply, "VELD.API.Auth.Key", 7, "grant", params, user));
  EXPECT_TRUE(reply["success"].asBool()) << reply.toStyledString();
  return reply["data"]["tid"].asString();
}

class AuthKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failure here ends SetUp before anything is removed, and the test body does not run.
    ASSERT_TRUE(veldtest::InsideSandbox());
    veldtest::RemoveAll(kStateDir);
    VELD::SetStateDir(kStateDir);
  }
};

TEST_F(AuthKeyTest, KeyAllowsExactlyItsApiAndMethods) {
  std::string tid = Grant(GrantParams("VELD.Core.SupportForm.Form", {"upload"}));
  ASSERT_EQ(64u, tid.size());
  struct Case {
    const char* api;
    const char* method;
    bool allowed;
  } cases[] = {
      {"VELD.Core.SupportForm.Form", "upload", true},
      {"VELD.Core.SupportForm.Form", "get", false},
      {"VELD.Core.SupportForm.Log", "upload", false},
      {"VELD.Core.SupportForm.Form", "Upload", false},
      {"", "upload", false},
  };
  for (const Case& c : cases) {
    // A refused call must leave the caller's string alone, so it starts with a value that no grant
    // uses.
    std::string user = "unset";
    EXPECT_EQ(c.allowed, VELD::AuthKeyAllows(tid, c.api, c.method, &user))
        << c.api << "." << c.method;
    EXPECT_EQ(c.allowed ? "admin" : "unset", user) << c.api << "." << c.method;
  }
  std::string other = Grant(GrantParams("VELD.Core.SupportForm.Log", {"status", "collect"}), "bob");
  std::string user;
  EXPECT_TRUE(VELD::AuthKeyAllows(other, "VELD.Core.SupportForm.Log", "collect", &user));
  EXPECT_EQ("bob", user);
  EXPECT_NE(tid, other);
}

// The file's name contains the tid, which is all a caller needs to present, so the directory must
// not be listable by others either.
TEST_F(AuthKeyTest, KeyFilesArePrivate) {
  std::string tid = Grant(GrantParams("A", {"m"}));
  struct stat dir, file;
  ASSERT_EQ(0, stat((std::string(kStateDir) + "/keys").c_str(), &dir));
  ASSERT_EQ(0, stat((std::string(kStateDir) + "/keys/" + tid + ".json").c_str(), &file));
  EXPECT_EQ(0700u, dir.st_mode & 0777);
  EXPECT_EQ(0600u, file.st_mode & 0777);
}

TEST_F(AuthKeyTest, ForgedExpiredAndMalformedKeysAreRefused) {
  std::string tid = Grant(GrantParams("A", {"m"}));
  const std::string keyFile = std::string(kStateDir) + "/keys/" + tid + ".json";
  Json::Value record = veldtest::ParseJson(veldtest::ReadFile(keyFile));
  // Moving the stored expiry one second into the past spares the test from waiting for a real one.
  record["expires"] = static_cast<Json::Int64>(time(nullptr) - 1);
  veldtest::WriteFile(keyFile, record.toStyledString(), 0600);
  EXPECT_FALSE(VELD::AuthKeyAllows(tid, "A", "m", nullptr)) << "expired";
  EXPECT_FALSE(veldtest::Exists(keyFile)) << "an expired key is removed";

  // This record is complete and far from expired, and keys/../../elsewhere.json leads straight to
  // it. A refusal of that tid therefore cannot come from a missing file or an old date.
  veldtest::WriteFile("/run/elsewhere.json", R"({"user":"admin","api":"A","methods":["m"],
                                                  "expires": 99999999999})");
  const char* forged[] = {"", "../../elsewhere", "nosuchkey",
                          "0000000000000000000000000000000000000000000000000000000000000000",
                          "ABCDEF"};
  for (const char* t : forged) EXPECT_FALSE(VELD::AuthKeyAllows(t, "A", "m", nullptr)) << t;
}

// The handler is reached each time, so Exec returns 0 and the refusal is in the reply. One
// non-string among the methods spoils the whole list. Comparing the complete reply also shows that
// no tid slips out with the error.
TEST_F(AuthKeyTest, GrantRefusesBadParameters) {
  const char* cases[] = {
      R"({})",
      R"({"allow_api": "A"})",
      R"({"allow_api": "", "allow_methods": ["m"]})",
      R"({"allow_api": "A", "allow_methods": []})",
      R"({"allow_api": "A", "allow_methods": "m"})",
      R"({"allow_api": "A", "allow_methods": ["m", 3]})",
      R"({"allow_api": ["A"], "allow_methods": ["m"]})",
  };
  for (const char* params : cases) {
    Json::Value reply;
    EXPECT_EQ(0, VELD::APIRunner::Exec(reply, "VELD.API.Auth.Key", 7, "grant",
                                       veldtest::ParseJson(params), "admin"));
    EXPECT_EQ(veldtest::ParseJson(R"({"success": false, "error": {"code": 120}})"), reply)
        << params;
  }
}

void Echo(VELD::APIRequest* request, VELD::APIResponse* response) {
  Json::Value data(Json::objectValue);
  data["user"] = request->Context().user;
  // An empty name fetches the whole parameter object, as the expected echo shows.
  data["params"] = request->GetParam("", Json::Value());
  response->SetSuccess(data);
}
void Throws(VELD::APIRequest*, VELD::APIResponse*) { throw std::runtime_error("boom"); }

TEST_F(AuthKeyTest, ExecReachesRegisteredHandlersAndNamesWhatIsMissing) {
  VELD::APIRunner::Register("Test.Echo", 2, "echo", Echo);
  VELD::APIRunner::Register("Test.Echo", 2, "throw", Throws);
  Json::Value reply;
  ASSERT_EQ(0, VELD::APIRunner::Exec(reply, "Test.Echo", 2, "echo",
                                     veldtest::ParseJson(R"({"k": "v"})"), "carol"));
  EXPECT_EQ(veldtest::ParseJson(R"({"success": true, "data": {"user": "carol",
                                     "params": {"k": "v"}}})"),
            reply);
  ASSERT_EQ(0, VELD::APIRunner::Exec(reply, "Test.Echo", 2, "throw", Json::Value(), "admin"));
  EXPECT_EQ(100, reply["error"]["code"].asInt()) << "an escaping exception is an internal error";

  // Here no handler runs, so Exec returns -1 and the code names the first thing that did not fit.
  // A known API and method under another version count as a bad version, not as a missing API.
  struct Case {
    const char* api;
    int version;
    const char* method;
    int code;
  } cases[] = {
      {"Test.Nope", 2, "echo", VELD::WEBAPI_ERR_NO_API},
      {"Test.Echo", 2, "nope", VELD::WEBAPI_ERR_NO_METHOD},
      {"Test.Echo", 1, "echo", VELD::WEBAPI_ERR_BAD_VERSION},
      {"VELD.API.Auth.Key", 1, "grant", VELD::WEBAPI_ERR_BAD_VERSION},
  };
  for (const Case& c : cases) {
    Json::Value missing;
    EXPECT_EQ(-1,
              VELD::APIRunner::Exec(missing, c.api, c.version, c.method, Json::Value(), "admin"))
        << c.api << "." << c.method;
    EXPECT_EQ(c.code, missing["error"]["code"].asInt()) << c.api << "." << c.method;
  }
}

}  // namespace
