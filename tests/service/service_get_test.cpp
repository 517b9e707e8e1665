// Service get: every member is always answered; the channel is reported
// open only while the daemon says "on" and the recorded expiry lies ahead,
// and a passed expiry closes the channel.
#include <time.h>

#include "module/SupportForm.h"
#include "service_fixture.h"

namespace servicetest {
namespace {

using veldtest::StandinSpec;

// Pairs a member's name with the Json::Value method that tests its type, so one loop can check
// them all.
struct MemberType {
  const char* name;
  bool (Json::Value::*is)() const;
};
// sns_identifier_key is not listed because it has two valid types, a string or an error object;
// Get checks it separately.
const MemberType kMembers[] = {
    {"app_list", &Json::Value::isArray},
    {"enable_support_channel", &Json::Value::isBool},
    {"expiredate", &Json::Value::isString},
    {"hibernation_debug_en", &Json::Value::isBool},
    {"hibernation_debug_level", &Json::Value::isInt},
    {"log_level_up", &Json::Value::isBool},
    {"fan_debug_en", &Json::Value::isBool},
    {"sysstat_dump_en", &Json::Value::isBool},
    {"fan_num", &Json::Value::isInt},
};

// Stands in sns_identifier_key in place of the string when the identifier cannot be read; the call
// as a whole still succeeds.
Json::Value AuthError() {
  Json::Value error(Json::objectValue);
  error["error"] = "unable_to_get_veld_cloud_service_auth";
  return error;
}

class ServiceGetTest : public ServiceTest {
 protected:
  // Checks success and the type of every member before handing the data back, so the tests only
  // need to compare values. These are EXPECT checks: a failure is reported with the context and
  // the test goes on.
  Json::Value Get(const std::string& context) {
    auto result = veldtest::CallHandler(SupportFormServiceGet, Json::Value(Json::objectValue));
    EXPECT_TRUE(result->response.IsSuccess()) << context;
    const Json::Value data = result->response.GetData();
    for (const MemberType& member : kMembers) {
      // isMember comes first so that a missing member fails by itself. The inner parentheses are
      // required, because a call binds tighter than the .* operator.
      EXPECT_TRUE(data.isMember(member.name) && (data[member.name].*member.is)())
          << context << ": member " << member.name << " in " << data.toStyledString();
    }
    EXPECT_TRUE(data["sns_identifier_key"].isString() || data["sns_identifier_key"].isObject())
        << context;
    return data;
  }

  // Replaces the whole behaviour of the relay: the exit statuses not passed here go back to 0.
  void SetRelayStatus(const std::string& status, int offExit = 0) {
    RelayBehaviour relay;
    relay.status = status;
    relay.offExit = offExit;
    relay_.Update(RelaySpec(relay));
  }
};

// A failing identifier query and a failing channel query leave each other's
// members alone; every row still answers every member.
TEST_F(ServiceGetTest, AnswersEveryMemberWhateverFails) {
  // The two lengths mark the limit of what is accepted: 127 bytes come back whole, while 128 are
  // refused with "szBuf length is too long". The identifier and the relay status are both tried at
  // 128.
  const std::string text127(127, 'k');
  const std::string text128(128, 'k');
  struct Case {
    const char* name;
    bool authInstalled;
    std::string authFirst;  // printed, then a pause, before authOut
    std::string authOut;
    int authExit;
    bool relayInstalled;
    std::string relayStatus;
    Json::Value expectIdentifier;
    const char* expectMessage;  // after "main:<line> "; null: none checked
  } cases[] = {
      {"both fine, channel off", true, "", "ident-1\n", 0, true, "off", "ident-1\n", nullptr},
      {"auth missing", false, "", "", 0, true, "off", AuthError(), "VLIBCPopen failed [0x"},
      {"auth silent", true, "", "", 0, true, "off", AuthError(), "Failed to read relay status "},
      {"auth silent and failing", true, "", "", 3, true, "off", AuthError(),
       "Failed to read relay status "},
      {"auth 127 bytes", true, "", text127, 0, true, "off", text127, nullptr},
      {"auth 127 bytes in two writes", true, std::string(60, 'k'), std::string(67, 'k'), 0, true,
       "off", text127, nullptr},
      {"auth 128 bytes", true, "", text128, 0, true, "off", AuthError(),
       "szBuf length is too long"},
      {"auth 4000 bytes", true, "", std::string(4000, 'x'), 0, true, "off", AuthError(),
       "szBuf length is too long"},
      {"relay missing", true, "", "ident-1\n", 0, false, "", "ident-1\n", "VLIBCPopen failed [0x"},
      {"relay silent", true, "", "ident-1\n", 0, true, "", "ident-1\n",
       "Failed to read relay status"},
      {"relay 128 bytes", true, "", "ident-1\n", 0, true, text128, "ident-1\n",
       "szBuf length is too long"},
      {"relay on with line end", true, "", "ident-1\n", 0, true, "on\n", "ident-1\n", nullptr},
      {"relay with blank", true, "", "ident-1\n", 0, true, " on", "ident-1\n", nullptr},
  };
  // The expiry lies an hour ahead, so a row that reports the channel as off does so because of the
  // status alone. If "on\n" or " on" were taken for "on", the channel would show as open.
  SetInfo(kChannelExpireKey, std::to_string(time(NULL) + 3600));
  for (const Case& c : cases) {
    if (c.authInstalled) {
      StandinSpec auth;
      if (!c.authFirst.empty()) {
        // The pause splits the output into 60 and 67 bytes, 127 together. A reader content with
        // its first read could return only the first part.
        auth.script = "printf '%s' " + ShellQuote(c.authFirst) + "; sleep 0.2\n";
      }
      auth.out = c.authOut;
      auth.exitStatus = c.authExit;
      cloudAuth_ = InstallStandin(kCloudServiceAuthProgram, auth);
    } else {
      veldtest::RemoveAll(kCloudServiceAuthProgram);
    }
    if (c.relayInstalled) {
      // Installed anew for each row, since an earlier row may have removed the program.
      relay_ = InstallStandin(kRelayDaemon, RelaySpec(RelayBehaviour()));
      SetRelayStatus(c.relayStatus);
    } else {
      veldtest::RemoveAll(kRelayDaemon);
    }
    Log().Clear();
    const Json::Value data = Get(c.name);
    EXPECT_EQ(data["sns_identifier_key"], c.expectIdentifier) << c.name;
    EXPECT_EQ(data["enable_support_channel"], false) << c.name;
    EXPECT_EQ(data["expiredate"], "--") << c.name;
    if (c.expectMessage) {
      EXPECT_TRUE(HasMainMessageStartingWith(c.expectMessage)) << c.name << ": " << Log().Dump();
    }
    // A status that is not exactly "on" never touches the channel.
    if (c.relayInstalled) {
      EXPECT_EQ(Runs(relay_), (std::vector<std::vector<std::string>>{{"--support", "status"}}))
          << c.name;
    }
    if (c.authInstalled) {
      EXPECT_EQ(Runs(cloudAuth_), (std::vector<std::vector<std::string>>{{"-a", "get", "-f"}}))
          << c.name;
    }
  }
  // The relay's own "Failed to read relay status" has no trailing blank, the
  // identifier's has one: both are told apart.
  veldtest::RemoveAll(kCloudServiceAuthProgram);
  relay_ = InstallStandin(kRelayDaemon, RelaySpec(RelayBehaviour()));
  // With the identifier program gone, its query fails at VLIBCPopen and not at reading, so the
  // read message can come only from the relay.
  SetRelayStatus("");
  Log().Clear();
  Get("relay silent, exact text");
  EXPECT_TRUE(Log().HasUnit("main", "Failed to read relay status")) << Log().Dump();
  EXPECT_FALSE(Log().HasUnit("main", "Failed to read relay status ")) << Log().Dump();
}

TEST_F(ServiceGetTest, OpenChannelReportsItsLocalExpiryDate) {
  SetRelayStatus("on");
  // Noon on the 7th of March next year, local time.
  const time_t now = time(NULL);
  // Next year's March is at least two months away on any day of this year, so the expiry lies
  // ahead whenever the test runs.
  struct tm local;
  localtime_r(&now, &local);
  struct tm march7 = {};
  // tm_year counts from 1900 and tm_mon from 0, so 2 is March. The -1 in tm_isdst lets mktime find
  // out whether daylight saving applies.
  march7.tm_year = local.tm_year + 1;
  march7.tm_mon = 2;
  march7.tm_mday = 7;
  march7.tm_hour = 12;
  march7.tm_isdst = -1;
  const time_t expiry = mktime(&march7);
  // 1901 is the 1900 offset plus the one year added above: a tm_year of 130 gives "2031/3/7".
  // Month and day carry no leading zeros.
  const std::string expectDate = std::to_string(local.tm_year + 1901) + "/3/7";
  // All three texts stand for the same moment: the value may be decimal or hexadecimal with 0x,
  // and text after the digits is ignored.
  struct Case {
    const char* name;
    std::string stored;
  } cases[] = {
      {"decimal", std::to_string(expiry)},
      {"hexadecimal", "0x" +
                          [&] {
                            char hex[32];
                            // The cast makes the argument fit %llx whatever the width of time_t.
                            snprintf(hex, sizeof(hex), "%llx",
                                     static_cast<unsigned long long>(expiry));
                            return std::string(hex);
                          }()},
      {"trailing text", std::to_string(expiry) + "xyz"},
  };
  for (const Case& c : cases) {
    SetInfo(kChannelExpireKey, c.stored);
    const Json::Value data = Get(c.name);
    EXPECT_EQ(data["enable_support_channel"], true) << c.name;
    EXPECT_EQ(data["expiredate"], expectDate) << c.name;
    // Reading the expiry must not rewrite it, not even into a plain decimal form.
    EXPECT_EQ(GetInfo(kChannelExpireKey), c.stored) << c.name;
  }
  // One run for each of the three rows; an attempt to close the channel would have added another.
  EXPECT_EQ(Runs(relay_).size(), 3u) << "only the status was asked";
}

// The expiry counts as passed only once the clock is beyond it: stored time and current time being
// equal still means open.
TEST_F(ServiceGetTest, ExpiryThisSecondIsNotPassed) {
  SetRelayStatus("on");
  // Retried when the clock ticks between storing and asking.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const time_t now = time(NULL);
    SetInfo(kChannelExpireKey, std::to_string(now));
    const Json::Value data = Get("expiry now");
    // If the second changed, the handler may have seen a clock already past the expiry and rightly
    // closed the channel, so this attempt proves nothing. The next one stores a new time.
    if (time(NULL) != now) continue;
    struct tm local;
    localtime_r(&now, &local);
    char today[64];
    snprintf(today, sizeof(today), "%d/%d/%d", local.tm_year + 1900, local.tm_mon + 1,
             local.tm_mday);
    EXPECT_EQ(data["enable_support_channel"], true);
    EXPECT_EQ(data["expiredate"], today);
    EXPECT_EQ(GetInfo(kChannelExpireKey), std::to_string(now));
    return;
  }
  FAIL() << "the clock never held still for one call";
}

// An expiry that is empty, absent or not a number is treated like one in the past, so a channel
// without a usable end is closed and not left open.
TEST_F(ServiceGetTest, PassedExpiryClosesTheChannel) {
  struct Case {
    const char* name;
    bool present;
    std::string stored;
  } cases[] = {
      {"a minute ago", true, std::to_string(time(NULL) - 60)},
      {"empty", true, ""},
      {"absent", false, ""},
      {"not a number", true, "soon"},
  };
  for (const Case& c : cases) {
    SetUp();  // a fresh device for every case
    // Has to follow SetUp, which installs a relay that answers "off".
    SetRelayStatus("on");
    if (c.present) SetInfo(kChannelExpireKey, c.stored);
    // Without a stored task, the count of 0 below would hold even if closing removed nothing.
    AddExpiryTask();
    const Json::Value data = Get(c.name);
    EXPECT_EQ(data["enable_support_channel"], false) << c.name;
    EXPECT_EQ(data["expiredate"], "--") << c.name;
    // The status is asked first, and "off" is sent once because the answer was "on".
    EXPECT_EQ(Runs(relay_), (std::vector<std::vector<std::string>>{{"--support", "status"},
                                                                   {"--support", "off"}}))
        << c.name;
    // Closing empties the key and does not remove it, so even the row that began without the key
    // ends with an empty one.
    EXPECT_TRUE(HasInfo(kChannelExpireKey)) << c.name;
    EXPECT_EQ(GetInfo(kChannelExpireKey), "") << c.name;
    EXPECT_EQ(ExpiryTaskCount(), 0) << c.name;
  }
}

// When the daemon refuses "off", the expiry and the scheduled task stay as they were, yet the call
// succeeds and answers the channel as off. The identifier is not affected.
TEST_F(ServiceGetTest, FailedClosingStillReportsTheChannelOff) {
  SetRelayStatus("on", /*offExit=*/1);
  const std::string past = std::to_string(time(NULL) - 60);
  SetInfo(kChannelExpireKey, past);
  AddExpiryTask();
  const Json::Value data = Get("closing fails");
  EXPECT_EQ(data["enable_support_channel"], false);
  EXPECT_EQ(data["expiredate"], "--");
  EXPECT_EQ(data["sns_identifier_key"], "ident-1\n");
  EXPECT_EQ(GetInfo(kChannelExpireKey), past);
  EXPECT_EQ(ExpiryTaskCount(), 1);
}

// A yes/no switch is on only for exactly "yes"; "YES", "yes " and "1" read as off. The level is
// the leading number of its text: "4x" gives 4, "high" gives 0, and negative values pass through.
// The fan value is read as hexadecimal with or without 0x and is on when not zero: "a" is 10 and
// so on, "zz" gives 0 and so off.
TEST_F(ServiceGetTest, DebugSwitchesAndFanCountAsStored) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> info;
    bool hibernation;
    int level;
    bool logLevelUp;
    bool fanDebug;
    bool sysStatDump;
  } cases[] = {
      {"nothing stored", {}, false, 0, false, false, false},
      {"all on",
       {{"enable_hibernation_debug", "yes"},
        {"hibernation_debug_level", "12"},
        {"kern_log_max", "yes"},
        {"enable_fan_debug", "0x03"},
        {"sys_stat_dump", "yes"}},
       true,
       12,
       true,
       true,
       true},
      {"all off",
       {{"enable_hibernation_debug", "no"},
        {"hibernation_debug_level", "0"},
        {"kern_log_max", "no"},
        {"enable_fan_debug", "0x00"},
        {"sys_stat_dump", "no"}},
       false,
       0,
       false,
       false,
       false},
      {"odd values",
       {{"enable_hibernation_debug", "YES"},
        {"hibernation_debug_level", "high"},
        {"kern_log_max", "yes "},
        {"enable_fan_debug", "zz"},
        {"sys_stat_dump", "1"}},
       false,
       0,
       false,
       false,
       false},
      {"fan 0x01, level with text after",
       {{"enable_fan_debug", "0x01"}, {"hibernation_debug_level", "4x"}},
       false,
       4,
       false,
       true,
       false},
      {"fan without prefix, negative level",
       {{"enable_fan_debug", "a"}, {"hibernation_debug_level", "-2"}},
       false,
       -2,
       false,
       true,
       false},
  };
  for (const Case& c : cases) {
    // Needed because keys stored by one row would otherwise still be there for the next, which may
    // not set them.
    SetUp();  // a fresh device for every case
    SetDeviceFact("fan_num", "3");
    for (const auto& kv : c.info) SetInfo(kv.first, kv.second);
    const Json::Value data = Get(c.name);
    EXPECT_EQ(data["hibernation_debug_en"], c.hibernation) << c.name;
    EXPECT_EQ(data["hibernation_debug_level"], c.level) << c.name;
    EXPECT_EQ(data["log_level_up"], c.logLevelUp) << c.name;
    EXPECT_EQ(data["fan_debug_en"], c.fanDebug) << c.name;
    EXPECT_EQ(data["sysstat_dump_en"], c.sysStatDump) << c.name;
    EXPECT_EQ(data["fan_num"], 3) << c.name;
  }
}

// An unreadable settings file: the switches read as off, the channel as off
// even though the daemon says "on", and nothing is closed.
TEST_F(ServiceGetTest, UnreadableSettingsFile) {
  SetRelayStatus("on");
  // A directory in place of the file cannot be read as a file even by root, whom permission bits
  // would not stop. The file has to go first so that the directory can take its path.
  veldtest::RemoveAll(kInfoConf);
  veldtest::MakeDirs(kInfoConf);
  const Json::Value data = Get("settings file is a directory");
  EXPECT_EQ(data["hibernation_debug_level"], 0);
  EXPECT_EQ(data["fan_debug_en"], false);
  EXPECT_EQ(data["enable_support_channel"], false);
  EXPECT_EQ(data["sns_identifier_key"], "ident-1\n");
  EXPECT_TRUE(Log().HasUnit("main", "failed to read config file")) << Log().Dump();
  EXPECT_TRUE(Log().HasUnit("main", "Failed to get support_channel_expire in veldinfo.conf"))
      << Log().Dump();
  // The single run is the status query. Unlike an absent or empty expiry, one that could not be
  // read does not count as passed, so no "off" is sent.
  EXPECT_EQ(Runs(relay_).size(), 1u);
  // Removes the directory so that the path is free for a regular settings file again.
  veldtest::RemoveAll(kInfoConf);
}

}  // namespace
}  // namespace servicetest
