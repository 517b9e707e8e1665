// Form "get": the device's identity for each edition, the serial number
// fallbacks, the build phase, the account URL and the upload access key.
#include <time.h>

#include <set>

#include "form/form_names.h"
#include "form_fixture.h"
#include "module/SupportForm.h"

namespace formtest {
namespace {

// Calls the form's "get" handler on a simulated device and compares its answer with what the
// device's facts and files should lead to. Successful answers are checked by their full set of
// keys and by chosen values, failures by one fixed answer and mostly by the logged reason as well.
// Tables that change device facts reset the device before each row, so nothing carries over from
// the row before. The last test swaps the registered grant handler that supplies the upload key,
// and teardown registers the real one again.
std::set<std::string> Keys(const Json::Value& obj) {
  std::set<std::string> keys;
  for (const std::string& name : obj.getMemberNames()) keys.insert(name);
  return keys;
}

class FormGetTest : public FormTest {
 protected:
  void SetUp() override {
    FormTest::SetUp();
    SetInfo("ver", "7.2-64570");
  }
  void TearDown() override {
    // The registration is not part of the device state and would outlast the test, so it is
    // restored here whether or not the test replaced it.
    VELD::APIRunner::Register("VELD.API.Auth.Key", 7, "grant", VELD::AuthKeyGrant);
    FormTest::TearDown();
  }
  static Json::Value Get() {
    auto result = veldtest::CallHandler(SupportFormGetParameter, Json::Value(Json::objectValue));
    return result->answer;
  }
  // Compared as a whole with the handler's answer, so a failure that also carried partial data
  // would not match.
  static Json::Value Failed() {
    Json::Value answer(Json::objectValue);
    answer["success"] = false;
    answer["error"]["code"] = 4700;
    return answer;
  }
};

TEST_F(FormGetTest, PhysicalDeviceAnswersItsOwnIdentityAndAnUploadKey) {
  // Read before the call and compared with a second reading after it, this brackets the timestamp
  // without needing a fixed clock.
  time_t before = time(nullptr);
  Json::Value answer = Get();
  ASSERT_TRUE(answer["success"].asBool()) << answer << Log().Dump();
  const Json::Value& data = answer["data"];
  // Comparing sets catches an unexpected key as well as a missing one.
  EXPECT_EQ((std::set<std::string>{"sn", "model", "buildphase", "version", "tid", "server_baseurl",
                                   "timestamp"}),
            Keys(data));
  EXPECT_EQ("2280VLD123456", data["sn"].asString());
  EXPECT_EQ("VS-920", data["model"].asString());
  EXPECT_EQ("GM", data["buildphase"].asString());
  EXPECT_EQ("7.2-64570", data["version"].asString());
  EXPECT_EQ(Server().BaseUrl(), data["server_baseurl"].asString());
  ASSERT_TRUE(data["timestamp"].isIntegral());
  EXPECT_GE(data["timestamp"].asInt64(), before);
  EXPECT_LE(data["timestamp"].asInt64(), time(nullptr));
  std::string user;
  EXPECT_TRUE(
      VELD::AuthKeyAllows(data["tid"].asString(), "VELD.Core.SupportForm.Form", "upload", &user));
  // The same key is refused for "get", which shows that the grant covers the upload method and not
  // the whole form API.
  EXPECT_FALSE(
      VELD::AuthKeyAllows(data["tid"].asString(), "VELD.Core.SupportForm.Form", "get", &user));
}

TEST_F(FormGetTest, EditionsChooseTheirKeys) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> facts;
    const char* hwVersion;  // /etc.defaults/hw_version
    std::set<std::string> keys;
    // Holds only the values worth comparing, while the key set is checked in full. In the
    // container rows the plain names describe the host and the pseudo_ names the container itself.
    // The last part of host_version is the update number: 3.1-1204-2 is reported as "TXO 3.1-1204
    // Update 2", and 3.1-1204-0 as "TXO 3.1-1204" with no update text.
    std::map<std::string, std::string> values;
  } cases[] = {
      {"virtual machine",
       {{"edition", "vm"}},
       "VS-920\n",
       {"pseudo_sn", "pseudo_model", "buildphase", "pseudo_txo_version", "tid", "server_baseurl",
        "timestamp"},
       {{"pseudo_sn", "2280VLD123456"},
        {"pseudo_model", "VS-920"},
        {"pseudo_txo_version", "7.2-64570"}}},
      {"container, host with update",
       {{"edition", "container"},
        {"host_version", "3.1-1204-2"},
        {"original_serial_number", "HOSTUNIT99"}},
       "HX-1800\n",
       {"pseudo_sn", "pseudo_model", "buildphase", "pseudo_txo_version", "sn", "model", "version",
        "tid", "server_baseurl", "timestamp"},
       {{"pseudo_sn", "2280VLD123456"},
        {"pseudo_model", "VS-920"},
        {"sn", "HOSTUNIT99"},
        {"model", "HX-1800"},
        {"version", "TXO 3.1-1204 Update 2"}}},
      {"container, host without update, empty hardware text",
       {{"edition", "container"}, {"host_version", "3.1-1204-0"}},
       "",
       {"pseudo_sn", "pseudo_model", "buildphase", "pseudo_txo_version", "sn", "model", "version",
        "tid", "server_baseurl", "timestamp"},
       {{"model", ""}, {"version", "TXO 3.1-1204"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetDevice();
    // The version is compared below, so it has to be set again after the reset.
    SetInfo("ver", "7.2-64570");
    for (const auto& fact : c.facts) SetDeviceFact(fact.first, fact.second);
    // The file's trailing newline must not reach the answer: "HX-1800\n" is expected as "HX-1800".
    // An empty file is no failure and gives an empty model.
    veldtest::WriteFile("/etc.defaults/hw_version", c.hwVersion);
    Json::Value answer = Get();
    ASSERT_TRUE(answer["success"].asBool()) << answer << Log().Dump();
    EXPECT_EQ(c.keys, Keys(answer["data"]));
    for (const auto& value : c.values)
      EXPECT_EQ(value.second, answer["data"][value.first].asString()) << value.first;
  }
}

TEST_F(FormGetTest, SerialNumberFallbacks) {
  struct Case {
    const char* name;
    // Empty and absent differ here. An empty plain number sends the handler on to the custom one,
    // which is accepted even when it is empty too; the call fails when both are absent. With high
    // availability running, the same order applies to the original_ facts, so the unit reports its
    // own number.
    std::map<std::string, const char*> facts;  // null value: fact absent
    const char* sn;                            // null: the call fails
  } cases[] = {
      {"empty plain falls back to custom",
       {{"serial_number", ""}, {"custom_serial_number", "C-77"}},
       "C-77"},
      {"custom used even when empty", {{"serial_number", ""}, {"custom_serial_number", ""}}, ""},
      {"no plain, no custom",
       {{"serial_number", nullptr}, {"custom_serial_number", nullptr}},
       nullptr},
      {"high availability: this unit's own",
       {{"ha_running", "yes"}, {"original_serial_number", "UNIT-A"}},
       "UNIT-A"},
      {"high availability: own custom",
       {{"ha_running", "yes"},
        {"original_serial_number", ""},
        {"original_custom_serial_number", "UNIT-C"}},
       "UNIT-C"},
      {"high availability: none of its own",
       {{"ha_running", "yes"},
        {"original_serial_number", nullptr},
        {"original_custom_serial_number", nullptr}},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetDevice();
    for (const auto& fact : c.facts) {
      // Tests the pointer, not the text: "" is stored as an empty fact, and only null removes the
      // fact.
      if (fact.second)
        SetDeviceFact(fact.first, fact.second);
      else
        RemoveDeviceFact(fact.first);
    }
    Json::Value answer = Get();
    // An empty expected number still counts as success, since only a null pointer marks a row that
    // must fail.
    if (c.sn) {
      ASSERT_TRUE(answer["success"].asBool()) << answer;
      EXPECT_EQ(c.sn, answer["data"]["sn"].asString());
    } else {
      EXPECT_EQ(Failed(), answer);
      EXPECT_TRUE(Log().HasUnit("main", "Failed to get serial number from flash.")) << Log().Dump();
    }
  }
}

TEST_F(FormGetTest, MissingFactsFailOrFallBack) {
  // Unlike an empty custom serial number, an empty model name makes the whole call fail.
  SetDeviceFact("upnpmodelname", "");
  EXPECT_EQ(Failed(), Get());
  EXPECT_TRUE(Log().HasUnit("main", "getting GetModelName info error."));

  // Brings the model name back; without it the next call would fail for the earlier reason and
  // never show the build phase.
  ResetDevice();
  // This version file has no build phase entry, and the handler answers "default" for it instead
  // of failing.
  veldtest::WriteFile(supportform::form::kVersionFile, "majorversion=\"7\"\n");
  Json::Value answer = Get();
  EXPECT_EQ("default", answer["data"]["buildphase"].asString()) << answer;

  // Without account.conf the module's default URL setting is reported, and
  // without that an empty text.
  veldtest::WriteFile(supportform::kModuleSettingsFile,
                      "default_account_url=\"https://acct.test\"\n");
  EXPECT_EQ("https://acct.test", Get()["data"]["server_baseurl"].asString());
  // The file changes between two calls in the same process, so the test also requires the handler
  // to read the setting anew on each call.
  veldtest::RemoveAll(supportform::kModuleSettingsFile);
  EXPECT_EQ("", Get()["data"]["server_baseurl"].asString());
}

TEST_F(FormGetTest, ContainerFailuresAreLoggedTwice) {
  struct Case {
    const char* name;
    // Each row starts from a complete container device and takes away one source, so the failure
    // can be traced to that source. Two log lines are expected: one names the step that failed,
    // the other the collecting function that gave up because of it.
    const char* removeFact;  // device fact, or "hw_version" for the file
    const char* logged;
  } cases[] = {
      {"no hardware version", "hw_version", "VeldHWVersionGet failed"},
      {"no own serial", "original_serial_number", "VLIBGetOriginalSerialNumber failed"},
      {"no host version", "host_version", "VELDDTXOGetHostVersion failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetDevice();
    SetDeviceFact("edition", "container");
    SetDeviceFact("host_version", "3.1-1204-2");
    // The hardware version is a file and not a device fact, so it needs its own way of removal.
    // The std::string makes this a comparison of text, not of pointers.
    if (std::string(c.removeFact) == "hw_version")
      veldtest::RemoveAll("/etc.defaults/hw_version");
    else
      RemoveDeviceFact(c.removeFact);
    EXPECT_EQ(Failed(), Get());
    EXPECT_TRUE(Log().HasUnit("main", c.logged)) << Log().Dump();
    EXPECT_TRUE(Log().HasUnit("main", "GetDTXOSupportInfo failed")) << Log().Dump();
  }
}

// Replacement grant handlers answering the shapes the check must refuse.
void GrantNumberTid(VELD::APIRequest*, VELD::APIResponse* response) {
  Json::Value data(Json::objectValue);
  // A number is valid JSON but not a usable key; it must be refused, not turned into the text
  // "12345".
  data["tid"] = 12345;
  response->SetSuccess(data);
}
void GrantNoData(VELD::APIRequest*, VELD::APIResponse* response) { response->SetSuccess(); }
// JsonCpp does not allow a lookup by name in an array, so the handler has to check the type of
// data before it asks for tid.
void GrantArrayData(VELD::APIRequest*, VELD::APIResponse* response) {
  response->SetSuccess(Json::Value(Json::arrayValue));
}
void GrantRefused(VELD::APIRequest*, VELD::APIResponse* response) {
  Json::Value data(Json::objectValue);
  // The refusal carries a tid of the right type under error, so the test fails if a key is taken
  // from a reply whose success is false.
  data["tid"] = "refused-key";
  response->SetError(VELD::WEBAPI_ERR_FORBIDDEN, data);
}

TEST_F(FormGetTest, GrantRepliesOfTheWrongShapeFail) {
  struct Case {
    const char* name;
    VELD::APIHandler grant;
    // The complete reply as it appears in the log. JsonCpp writes members sorted by name, which is
    // why data and error come before success.
    const char* reply;
  } cases[] = {
      {"tid a number", GrantNumberTid, "{\"data\":{\"tid\":12345},\"success\":true}"},
      {"no data", GrantNoData, "{\"data\":null,\"success\":true}"},
      {"data an array", GrantArrayData, "{\"data\":[],\"success\":true}"},
      {"refused", GrantRefused,
       "{\"error\":{\"code\":106,\"data\":{\"tid\":\"refused-key\"}},\"success\":false}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The device is not reset in this loop, so the log is cleared by hand to keep lines from
    // earlier rows out of the check.
    Log().Clear();
    // Uses the same name, version and method as the real handler, so the form's own request for a
    // key reaches the replacement.
    VELD::APIRunner::Register("VELD.API.Auth.Key", 7, "grant", c.grant);
    EXPECT_EQ(Failed(), Get());
    EXPECT_TRUE(Log().HasUnit(
        "main", std::string("Failed to parse [VELD.API.Auth.Key] response: [") + c.reply + "]"))
        << Log().Dump();
  }
}

}  // namespace
}  // namespace formtest
