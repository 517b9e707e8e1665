// Service set: the whole page in a fixed order, every left-out parameter
// applied as off, the first failure answered with 4700.
#include <time.h>
#include <unistd.h>

#include "module/SupportForm.h"
#include "service_fixture.h"

namespace servicetest {
namespace {

// Expected settings after a call; null means the key is absent.
typedef std::map<std::string, const char*> Keys;

class ServiceSetTest : public ServiceTest {
 protected:
  // Gives the package both a collector and a display name. FiltersOnlyForLogPackages shows that a
  // package with a display name but no log key gets no filter.
  void InstallLogPackage(const std::string& id) {
    InstallPackage(
        id, {{"log_collector", "/var/packages/" + id + "/collect"}, {"displayname", id + " name"}});
  }
  // Checks just the keys listed, so a case may leave out settings it says nothing about. A stored
  // empty string and a missing key are different results: "" demands that the key exists, null
  // that it doesn't.
  void ExpectKeys(const Keys& keys, const std::string& context) {
    for (const auto& kv : keys) {
      if (kv.second == nullptr) {
        EXPECT_FALSE(HasInfo(kv.first)) << context << ": " << kv.first;
      } else {
        EXPECT_TRUE(HasInfo(kv.first)) << context << ": " << kv.first;
        EXPECT_EQ(GetInfo(kv.first), kv.second) << context << ": " << kv.first;
      }
    }
  }
};

// The second case gives each parameter a value of the wrong type, such as the string "true" or the
// number 1 for a switch and "5" for the level. The expected outcome is the same as for an empty
// request, so nothing is converted.
TEST_F(ServiceSetTest, LeftOutOrMistypedParametersSwitchEverythingOff) {
  struct Case {
    const char* name;
    Json::Value params;
  } cases[] = {
      {"no parameters", Json::Value(Json::objectValue)},
      {"wrong JSON types", veldtest::ParseJson(R"({
          "enable_support_channel": "true", "hibernation_debug_en": 1,
          "hibernation_debug_level": "5", "log_level_up": "yes", "fan_debug_en": [true],
          "sysstat_dump_en": {}, "filter_txo": "true", "filter_performance": null,
          "filter_alpha": 1})")},
  };
  for (const Case& c : cases) {
    SetUp();  // a fresh device for every case
    InstallLogPackage("alpha");
    // Everything starts switched on, with a channel that expires ten minutes from now. The off
    // values expected below can then only come from the call, not from an untouched device.
    for (const auto& kv : std::map<std::string, std::string>{
             {"support_channel_expire", std::to_string(time(NULL) + 600)},
             {"enable_hibernation_debug", "yes"},
             {"hibernation_debug_level", "3"},
             {"kern_log_max", "yes"},
             {"enable_fan_debug", "0x03"},
             {"sys_stat_dump", "yes"},
             {"filter_txo", "yes"},
             {"filter_performance", "yes"},
             {"filter_alpha", "yes"}}) {
      SetInfo(kv.first, kv.second);
    }
    // Without a task in place beforehand, the count of 0 below would hold even if the call removed
    // nothing.
    AddExpiryTask();
    auto result = veldtest::CallHandler(SupportFormServiceSet, c.params);
    EXPECT_TRUE(result->response.IsSuccess()) << c.name;
    EXPECT_TRUE(result->response.GetData().isNull()) << c.name;
    EXPECT_EQ(Runs(relay_), (std::vector<std::vector<std::string>>{{"--support", "off"}}))
        << c.name;
    EXPECT_EQ(ExpiryTaskCount(), 0) << c.name;
    // Switching off keeps the keys and overwrites them: the expiry becomes an empty string, the
    // level 0 and the fan mask 0x00.
    ExpectKeys({{"support_channel_expire", ""},
                {"enable_hibernation_debug", "no"},
                {"hibernation_debug_level", "0"},
                {"kern_log_max", "no"},
                {"enable_fan_debug", "0x00"},
                {"sys_stat_dump", "no"},
                {"filter_txo", "no"},
                {"filter_performance", "no"},
                {"filter_alpha", "no"}},
               c.name);
    // The debug programs are started for switching off too, in the same order as for switching on.
    EXPECT_EQ(RunOrder(),
              (std::vector<std::string>{kHibernationDebugProgram, kAdjustKernLevelProgram,
                                        kFanDebugProgram, kSystemDumpProgram}))
        << c.name;
    // The inner braces stand for one run without arguments; an empty outer list would mean the
    // program never ran.
    EXPECT_EQ(Runs(adjustKernLevel_), (std::vector<std::vector<std::string>>{{}})) << c.name;
    EXPECT_EQ(Runs(systemDump_), (std::vector<std::vector<std::string>>{{"disable"}})) << c.name;
  }
}

// Everything asked on; the step that fails ends the call, the steps before
// it stay applied and the ones after it are not attempted.
Json::Value AllOn() {
  // Inside the raw string, \n reaches the JSON parser as an escape, so the key holds a real line
  // break and matches the package id "b\nx". The key names an installed package only when a case
  // sets badPackage.
  return veldtest::ParseJson(R"({
      "enable_support_channel": true, "hibernation_debug_en": true,
      "hibernation_debug_level": 5, "log_level_up": true, "fan_debug_en": true,
      "sysstat_dump_en": true, "filter_txo": true, "filter_performance": true,
      "filter_alpha": true, "filter_b\nx": true, "filter_zeta": true})");
}

// Must stay above kOrderCases: both are built at program start in order of definition, and cases
// without a runOrder of their own copy this list.
const std::vector<std::string> kAllPrograms = {kHibernationDebugProgram, kAdjustKernLevelProgram,
                                               kFanDebugProgram, kSystemDumpProgram};

// What a case leaves out: no program fails, no bad package, the call fails
// and every debug program ran.
struct OrderCase {
  const char* name;
  std::string failingProgram = "";  // exits 1; "" none
  bool badPackage = false;          // a log package whose filter key cannot be stored
  bool success = false;
  // Includes the program that fails, since it was started before it could fail.
  std::vector<std::string> runOrder = kAllPrograms;
  Keys keys;
};

// Failure messages name the case.
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

// Each case pins down where the call stopped. The steps differ in what a failure leaves: a failing
// fan program still leaves enable_fan_debug at 0x03, while a failing log level or status dump
// program leaves its key absent. In the package case alpha is stored, the id with the line break
// fails, and zeta is never reached. Designated initialisers have to follow the field order of
// OrderCase.
const OrderCase kOrderCases[] = {
    {.name = "nothing fails",
     .success = true,
     .keys = {{"enable_hibernation_debug", "yes"},
              {"hibernation_debug_level", "5"},
              {"kern_log_max", "yes"},
              {"enable_fan_debug", "0x03"},
              {"sys_stat_dump", "yes"},
              {"filter_txo", "yes"},
              {"filter_performance", "yes"},
              {"filter_alpha", "yes"},
              {"filter_zeta", "yes"}}},
    {.name = "channel",
     .failingProgram = kRelayDaemon,
     .runOrder = {},
     .keys = {{"support_channel_expire", nullptr},
              {"enable_hibernation_debug", nullptr},
              {"hibernation_debug_level", nullptr},
              {"kern_log_max", nullptr},
              {"filter_txo", nullptr}}},
    {.name = "log level",
     .failingProgram = kAdjustKernLevelProgram,
     .runOrder = {kHibernationDebugProgram, kAdjustKernLevelProgram},
     .keys = {{"enable_hibernation_debug", "yes"},
              {"hibernation_debug_level", "5"},
              {"kern_log_max", nullptr},
              {"enable_fan_debug", nullptr},
              {"sys_stat_dump", nullptr},
              {"filter_txo", nullptr}}},
    {.name = "fan debug",
     .failingProgram = kFanDebugProgram,
     .runOrder = {kHibernationDebugProgram, kAdjustKernLevelProgram, kFanDebugProgram},
     .keys = {{"kern_log_max", "yes"},
              {"enable_fan_debug", "0x03"},
              {"sys_stat_dump", nullptr},
              {"filter_txo", nullptr}}},
    {.name = "status dump",
     .failingProgram = kSystemDumpProgram,
     .keys = {{"enable_fan_debug", "0x03"},
              {"sys_stat_dump", nullptr},
              {"filter_txo", nullptr},
              {"filter_performance", nullptr}}},
    {.name = "package filter",
     .badPackage = true,
     .keys = {{"sys_stat_dump", "yes"},
              {"filter_txo", "yes"},
              {"filter_performance", "yes"},
              {"filter_alpha", "yes"},
              {"filter_zeta", nullptr}}},
};

// Adds the case parameter while keeping the helpers of ServiceSetTest, so TEST_P can use both.
class ServiceSetOrderTest : public ServiceSetTest,
                            public ::testing::WithParamInterface<OrderCase> {};

TEST_P(ServiceSetOrderTest, AppliesThePageInOrderAndStopsAtTheFirstFailure) {
  const OrderCase& c = GetParam();
  InstallLogPackage("alpha");
  InstallLogPackage("zeta");
  // A line break in the package id makes its filter key one that the
  // settings file refuses; it sorts between alpha and zeta.
  if (c.badPackage) InstallLogPackage("b\nx");
  if (c.failingProgram == kRelayDaemon) {
    RelayBehaviour relay;
    relay.onExit = 1;
    relay_.Update(RelaySpec(relay));
  } else if (!c.failingProgram.empty()) {
    InstallStandin(c.failingProgram, DebugProgramSpec(c.failingProgram, 1));
  }
  auto result = veldtest::CallHandler(SupportFormServiceSet, AllOn());
  EXPECT_EQ(result->response.IsSuccess(), c.success);
  if (!c.success) {
    EXPECT_EQ(result->response.GetErrorCode(), SF_ERR_FAILED);
    EXPECT_TRUE(result->response.GetErrorData().isNull());
  }
  // The channel is the first step, so the relay is asked exactly once in every case, even where it
  // is the one that fails. A second entry would mean a retry or a switch back to off.
  EXPECT_EQ(Runs(relay_), (std::vector<std::vector<std::string>>{{"--support", "on"}}));
  // The expiry depends on the clock, so it is only checked for being set. The channel case expects
  // the key to be absent through its own list.
  if (c.failingProgram != kRelayDaemon) {
    EXPECT_NE(GetInfo("support_channel_expire"), "");
  }
  EXPECT_EQ(RunOrder(), c.runOrder);
  ExpectKeys(c.keys, c.name);
}

// gtest refuses spaces in parameter names, and names such as "log level" contain one, hence the
// pass through CaseName.
INSTANTIATE_TEST_SUITE_P(Steps, ServiceSetOrderTest, ::testing::ValuesIn(kOrderCases),
                         [](const ::testing::TestParamInfo<OrderCase>& info) {
                           return veldtest::CaseName(info.param.name);
                         });

// Only log packages get a filter key, whatever the request names; an
// unlistable /var/packages leaves the named filters.
TEST_F(ServiceSetTest, FiltersOnlyForLogPackages) {
  // Alpha is the one package that qualifies. The others each miss one thing: nameless has no
  // display name, plain has no log key, linked has an INFO that is a symbolic link, and ghost is
  // not installed.
  InstallLogPackage("alpha");
  InstallPackage("nameless", {{"log_whitelist", "/var/log/nameless.log"}});
  InstallPackage("plain", {{"displayname", "Plain"}});
  InstallPackage("linked", {{"log_collector", "x"}, {"displayname", "Linked"}});
  // symlink fails when the path exists, so the real INFO has to go first. The link leads to
  // alpha's valid file, which leaves the differing path as the reason for refusal.
  veldtest::RemoveAll("/var/packages/linked/INFO");
  ASSERT_EQ(symlink("/var/packages/alpha/INFO", "/var/packages/linked/INFO"), 0);
  const Json::Value params = veldtest::ParseJson(R"({
      "filter_alpha": true, "filter_nameless": true, "filter_plain": true,
      "filter_linked": true, "filter_ghost": true})");
  auto result = veldtest::CallHandler(SupportFormServiceSet, params);
  EXPECT_TRUE(result->response.IsSuccess());
  ExpectKeys({{"filter_alpha", "yes"},
              {"filter_nameless", nullptr},
              {"filter_plain", nullptr},
              {"filter_linked", nullptr},
              {"filter_ghost", nullptr}},
             "mixed packages");
  EXPECT_TRUE(Log().HasUnit("main",
                            "info_path & realpath differ, /var/packages/linked/INFO "
                            "/var/packages/alpha/INFO"))
      << Log().Dump();

  // The second half starts from a fresh device. The left-out filter_performance is therefore
  // expected to be absent, whereas the first test, which had it stored as yes, expects no.
  SetUp();
  veldtest::RemoveAll("/var/packages");
  veldtest::WriteFile("/var/packages", "not a directory\n");
  result = veldtest::CallHandler(
      SupportFormServiceSet, veldtest::ParseJson(R"({"filter_txo": true, "filter_alpha": true})"));
  EXPECT_TRUE(result->response.IsSuccess());
  ExpectKeys({{"filter_txo", "yes"}, {"filter_performance", nullptr}, {"filter_alpha", nullptr}},
             "/var/packages not a directory");
  // Puts a directory back in place of the plain file. Failed EXPECT checks don't end the test, so
  // they can't skip this step.
  veldtest::RemoveAll("/var/packages");
  veldtest::MakeDirs("/var/packages");
}

TEST_F(ServiceSetTest, NullRequestOrResponseIsRefusedWithoutAnswer) {
  const struct {
    const char* name;
    VELD::APIHandler handler;
  } handlers[] = {{"set", SupportFormServiceSet}, {"set_log_gen", SupportFormServiceSetLogGen}};
  for (const auto& h : handlers) {
    // Bit 1 nulls the request and bit 2 the response, so 1, 2 and 3 cover request, response and
    // both.
    for (int nullMask = 1; nullMask <= 3; ++nullMask) {
      const std::string name = std::string(h.name) + " null mask " + std::to_string(nullMask);
      // The request is one that would store filter_txo if applied, which gives the check for the
      // missing key its meaning.
      VELD::APIRequest request(veldtest::ParseJson(R"({"filter_txo": true})"),
                               VELD::RequestContext());
      VELD::APIResponse response;
      // Cleared in each round so that the count of one message belongs to this call alone.
      Log().Clear();
      h.handler((nullMask & 1) ? nullptr : &request, (nullMask & 2) ? nullptr : &response);
      EXPECT_FALSE(response.IsAnswered()) << name;
      EXPECT_EQ(Log().FindUnit("main", "bad parameter").size(), 1u) << name << Log().Dump();
      EXPECT_FALSE(HasInfo("filter_txo")) << name;
      EXPECT_TRUE(Runs(relay_).empty()) << name;
    }
  }
}

}  // namespace
}  // namespace servicetest
