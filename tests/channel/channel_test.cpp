// Opening and closing the support channel: the relay daemon's command, the
// recorded expiry in /etc/veldinfo.conf and the expiry task in the store.
#include <sys/stat.h>
#include <unistd.h>
#include <veld/sys.h>

#include "channel_fixture.h"
#include "child_process.h"
#include "supportform_util/SUPPORTFORMUtil.h"

namespace veldtest {
namespace {

const char kUnit[] = "supportform_util";

std::vector<std::string> Args(const std::string& mode) { return {"--support", mode}; }

TEST_F(ChannelTest, OpeningRecordsExpiryAndSchedulesTheCheckerAfterIt) {
  struct Case {
    const char* interval;  // null: key absent
    unsigned long long seconds;
  };
  // An absent key means 1209600 seconds, which is 14 days. A present value is read with C
  // prefixes, so "0x10" is 16 and "010" is octal 8. Text that is no number counts as 0, not as the
  // default, and the channel then expires at once.
  const Case cases[] = {
      {nullptr, 1209600}, {"60", 60}, {"0x10", 16}, {"010", 8}, {"soon", 0}, {"0", 0},
  };
  for (const Case& c : cases) {
    const std::string name = c.interval ? c.interval : "absent";
    SCOPED_TRACE("interval " + name);
    // Clears the key and the task left by the case before, so that exactly one task is expected
    // each time.
    ResetDevice();
    relay_ = InstallStandin(kRelayDaemon);
    if (c.interval != nullptr) SetInfo(kChannelIntervalKey, c.interval);

    // The clock may tick during the call, so the expiry is checked against a reading taken on each
    // side of it.
    const unsigned long long before = static_cast<unsigned long long>(time(nullptr));
    ASSERT_EQ(SUPPORTFORMUtil::turnOnSupportChannel(), 0) << Log().Dump();
    const unsigned long long after = static_cast<unsigned long long>(time(nullptr));

    const std::string recorded = GetInfo(kChannelExpireKey);
    ASSERT_FALSE(recorded.empty());
    // std::stoull would also accept leading blanks, a sign or trailing text, so the digits are
    // checked first.
    EXPECT_EQ(recorded.find_first_not_of("0123456789"), std::string::npos) << recorded;
    const unsigned long long expire = std::stoull(recorded);
    EXPECT_GE(expire, before + c.seconds);
    EXPECT_LE(expire, after + c.seconds);

    ASSERT_EQ(relay_.Calls().size(), 1u);
    EXPECT_EQ(relay_.Calls()[0].args, Args("on"));

    std::vector<VELD_SCHED_TASK> tasks = StoredTasks();
    ASSERT_EQ(tasks.size(), 1u);
    const VELD_SCHED_TASK& task = tasks[0];
    EXPECT_STREQ(task.szApp, kExpireTaskApp);
    EXPECT_STREQ(task.szCommand, kChannelChecker);
    EXPECT_EQ(task.once, 1);
    EXPECT_EQ(task.state, 1);
    EXPECT_EQ(task.listable, 0);
    EXPECT_EQ(task.owner, 0);
    // The local minute that holds expiry + 120 s.
    time_t runAt = static_cast<time_t>(expire + 120);
    struct tm local;
    localtime_r(&runAt, &local);
    EXPECT_EQ(task.startYear, local.tm_year + 1900);
    EXPECT_EQ(task.startMonth, local.tm_mon + 1);
    EXPECT_EQ(task.startDay, local.tm_mday);
    EXPECT_EQ(task.runHour, local.tm_hour);
    EXPECT_EQ(task.runMin, local.tm_min);
    // The task stores no seconds, so it falls due at the start of the minute holding expiry + 120.
    // If that moment is at second 0, the task is due 120 s after the expiry; at second 59 it is
    // due 61 s after. Either way the checker starts when the channel has already expired.
    const time_t due = VELDSchedTaskDueTime(&task);
    EXPECT_GE(due - static_cast<time_t>(expire), 61);
    EXPECT_LE(due - static_cast<time_t>(expire), 120);
    EXPECT_TRUE(Log().Lines().empty()) << Log().Dump();
  }
}

TEST_F(ChannelTest, ReopeningMovesTheExistingTaskUnderItsId) {
  // Planted first to get the lower id, and there to show that a foreign task stays untouched.
  const int other = PlantTask("VELD.Other.Backup", "/usr/bin/true", time(nullptr) + 3600);
  const int old = PlantTask(kExpireTaskApp, kChannelChecker, time(nullptr) - 86400);
  SetInfo(kChannelIntervalKey, "600");
  ASSERT_EQ(SUPPORTFORMUtil::turnOnSupportChannel(), 0);
  std::vector<VELD_SCHED_TASK> tasks = StoredTasks();
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].id, other);
  EXPECT_STREQ(tasks[0].szApp, "VELD.Other.Backup");
  EXPECT_EQ(tasks[1].id, old);
  const time_t due = VELDSchedTaskDueTime(&tasks[1]);
  // Opened at T, the expiry is T + 600 and the task is due at T + 661 or later, which leaves about
  // a minute for a slow test run.
  EXPECT_GT(due, time(nullptr) + 600);  // moved from yesterday to after the new expiry
}

TEST_F(ChannelTest, DaemonFailureChangesNothing) {
  struct Case {
    const char* mode;
    int (*operation)();
    const char* message;
  };
  const Case cases[] = {
      {"on", SUPPORTFORMUtil::turnOnSupportChannel, "fail to start support channel"},
      {"off", SUPPORTFORMUtil::turnOffSupportChannel, "fail to stop support channel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ResetDevice();
    // The daemon exits with status 1.
    relay_ = InstallStandin(kRelayDaemon, StandinSpec{"", 1, 0, ""});
    SetInfo(kChannelExpireKey, "1700000000");
    PlantTask(kExpireTaskApp, kChannelChecker, time(nullptr) + 3600);
    // Taken after planting, so it holds the task that must survive.
    const std::string store = StoreSnapshot();

    EXPECT_EQ(c.operation(), -1);
    // One attempt only; a failure is not retried.
    EXPECT_EQ(relay_.Calls().size(), 1u);
    EXPECT_EQ(GetInfo(kChannelExpireKey), "1700000000");
    EXPECT_EQ(StoreSnapshot(), store);
    EXPECT_EQ(Log().FindUnit(kUnit, c.message).size(), 1u) << Log().Dump();
  }
}

// /etc/veldinfo.conf replaced by a directory: no write can land.
class UnwritableSettings {
 public:
  UnwritableSettings() {
    // A directory stops even root, who would get past file permission bits.
    RemoveAll(VELD_INFO_CONF);
    MakeDirs(VELD_INFO_CONF);
  }
  // Leaves an empty settings file, not the former content, so that keys can be read and written
  // again.
  ~UnwritableSettings() {
    RemoveAll(VELD_INFO_CONF);
    WriteFile(VELD_INFO_CONF, "");
  }
};

TEST_F(ChannelTest, KeyWriteFailureLeavesTheDaemonsStateAndTheTasks) {
  struct Case {
    const char* mode;
    int (*operation)();
  };
  const Case cases[] = {
      {"on", SUPPORTFORMUtil::turnOnSupportChannel},
      {"off", SUPPORTFORMUtil::turnOffSupportChannel},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ResetDevice();
    relay_ = InstallStandin(kRelayDaemon);
    PlantTask(kExpireTaskApp, kChannelChecker, time(nullptr) + 3600);
    const std::string store = StoreSnapshot();
    {
      // Limited to this block so that the settings file is usable again before the results are
      // checked.
      UnwritableSettings unwritable;
      EXPECT_EQ(c.operation(), -1);
    }
    ASSERT_EQ(relay_.Calls().size(), 1u);
    EXPECT_EQ(relay_.Calls()[0].args, Args(c.mode));  // started or stopped all the same
    // The task planted above keeps its old time: without a recorded expiry the tasks are not
    // touched.
    EXPECT_EQ(StoreSnapshot(), store);
    EXPECT_EQ(Log().FindUnit(kUnit, "fail to VLIBCINFOSetKeyValue").size(), 1u) << Log().Dump();
  }
}

TEST_F(ChannelTest, SchedulerListingFailureStillOpensAndCloses) {
  RemoveAll(kStore);
  WriteFile(kStore, "not a directory\n");
  EXPECT_EQ(SUPPORTFORMUtil::turnOnSupportChannel(), 0);
  EXPECT_FALSE(GetInfo(kChannelExpireKey).empty());
  EXPECT_EQ(SUPPORTFORMUtil::turnOffSupportChannel(), 0);
  // Closing empties the key but does not remove it, so its presence is checked apart from its
  // value.
  EXPECT_TRUE(HasInfo(kChannelExpireKey));
  EXPECT_EQ(GetInfo(kChannelExpireKey), "");
  // Once for the opening and once for the closing.
  EXPECT_EQ(Log().FindUnit(kUnit, "VELDSchedTaskListGet failed. ").size(), 2u) << Log().Dump();
  RemoveAll(kStore);
}

TEST_F(ChannelTest, ClosingClearsTheKeyAndRemovesOnlyExpiryTasks) {
  const time_t later = time(nullptr) + 3600;
  PlantTask(kExpireTaskApp, kChannelChecker, later);
  // Same command, and an app name that merely begins with the expiry task's name: neither is
  // enough to get it removed.
  PlantTask("VELD.ULA.SupportChannel.ExpireX", kChannelChecker, later);
  // A second expiry task, to show that closing removes all of them and not just the first match.
  PlantTask(kExpireTaskApp, kChannelChecker, later + 60);
  PlantTask("VELD.Other.Backup", "/usr/bin/true", later);
  SetInfo(kChannelExpireKey, "1700000000");

  EXPECT_EQ(SUPPORTFORMUtil::turnOffSupportChannel(), 0);
  ASSERT_EQ(relay_.Calls().size(), 1u);
  EXPECT_EQ(relay_.Calls()[0].args, Args("off"));
  EXPECT_TRUE(HasInfo(kChannelExpireKey));
  EXPECT_EQ(GetInfo(kChannelExpireKey), "");
  EXPECT_EQ(StoredApps(),
            (std::vector<std::string>{"VELD.ULA.SupportChannel.ExpireX", "VELD.Other.Backup"}));
  EXPECT_TRUE(Log().Lines().empty()) << Log().Dump();
}

// Closing a channel that was never opened succeeds and logs nothing.
TEST_F(ChannelTest, ClosingWithoutTasks) {
  EXPECT_EQ(SUPPORTFORMUtil::turnOffSupportChannel(), 0);
  EXPECT_EQ(GetInfo(kChannelExpireKey), "");
  EXPECT_TRUE(StoredTasks().empty());
  EXPECT_TRUE(Log().Lines().empty()) << Log().Dump();
}

TEST_F(ChannelTest, ExpiryFilterMatchesTheWholeAppName) {
  struct Case {
    const char* app;
    int expected;
  };
  // Spelled out instead of using kExpireTaskApp, which also pins the name itself. The near misses
  // are one letter longer and one letter shorter.
  const Case cases[] = {
      {"VELD.ULA.SupportChannel.Expire", 1},
      {"VELD.ULA.SupportChannel.ExpireX", 0},
      {"VELD.ULA.SupportChannel.Expir", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    veldsched::TaskList taskOwner(VELDSchedTaskAlloc());
    VELD_SCHED_TASK* task = taskOwner.Head();
    ASSERT_NE(task, nullptr);
    ASSERT_EQ(VELDSchedCTaskSetApp(task, c.app), 0);
    EXPECT_EQ(is_expire_task(task), c.expected) << c.app;
  }
}

// The server may run with an unprivileged effective user; only the key
// write switches to root, and the ids are back afterwards.
TEST_F(ChannelTest, SettingsWritesFromAnUnprivilegedUserGoThroughRoot) {
  // Others may read the file but not write it, so the key write below needs root.
  chmod(VELD_INFO_CONF, 0644);
  // Runs in a child process so that the changed ids do not stay with the test program.
  const std::string report = InChild([] {
    // The group goes first, because changing it is no longer allowed once the effective user is
    // unprivileged. The real and saved ids are left as they are (-1), which is what makes a switch
    // back to root possible.
    if (setresgid(-1, 100, -1) != 0 || setresuid(-1, 1024, -1) != 0) return std::string("setup");
    std::string out = "on " + std::to_string(SUPPORTFORMUtil::turnOnSupportChannel());
    out += " " + EffectiveIds();
    out += ", off " + std::to_string(SUPPORTFORMUtil::turnOffSupportChannel());
    return out + " " + EffectiveIds();
  });
  // Both calls succeed, and after each one the effective ids are again those set above.
  EXPECT_EQ(report, "on 0 1024/100, off 0 1024/100");
  ASSERT_EQ(relay_.Calls().size(), 2u);
  EXPECT_EQ(relay_.Calls()[0].euid, 1024u);  // the daemon runs with the caller's ids
  EXPECT_TRUE(HasInfo(kChannelExpireKey));
  EXPECT_EQ(GetInfo(kChannelExpireKey), "");
  EXPECT_TRUE(Log().FindUnit(kUnit, "fail to VLIBCINFOSetKeyValue").empty()) << Log().Dump();
}

}  // namespace
}  // namespace veldtest
