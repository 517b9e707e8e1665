// The scheduler store and veld-scheduler: ids, field ranges, damaged task
// files, and run-due running a due expiry task once.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <veld/os/fault_env.h>
#include <veld/os/fd.h>
#include <veld/sys.h>

#include <algorithm>
#include <string>
#include <vector>

#include "channel_fixture.h"
#include "supportform_util/SUPPORTFORMUtil.h"

namespace veldtest {
namespace {

std::vector<std::string> SortedEntries() {
  std::vector<std::string> names = veldos::EntryNames(kStore);
  std::sort(names.begin(), names.end());
  return names;
}

std::string TaskFile(int id) { return std::string(kStore) + "/" + std::to_string(id) + ".task"; }

TEST_F(ChannelTest, IdsArePositiveAndNeverReused) {
  const time_t later = time(nullptr) + 3600;
  const int first = PlantTask("a", "/bin/true", later);
  const int second = PlantTask("b", "/bin/true", later);
  EXPECT_GT(first, 0);
  EXPECT_GT(second, first);
  ASSERT_EQ(VELDSchedTaskRemove(second), 0);
  const int third = PlantTask("c", "/bin/true", later);
  EXPECT_GT(third, second);
  EXPECT_LT(VELDSchedTaskRemove(second), 0);  // already gone

  // A loaded task is stored over itself.
  veldsched::TaskList taskOwner(VELDSchedTaskAlloc());
  VELD_SCHED_TASK* task = taskOwner.Head();
  ASSERT_NE(task, nullptr);
  ASSERT_EQ(VELDSchedTaskLoad(first, task), 0);
  ASSERT_EQ(VELDSchedCTaskSetApp(task, "a2"), 0);
  ASSERT_EQ(VELDSchedTaskSave(task), 0);
  EXPECT_EQ(task->id, first);
  EXPECT_EQ(StoredApps(), (std::vector<std::string>{"a2", "c"}));
}

TEST_F(ChannelTest, SettersRefuseValuesOutOfRange) {
  using Setter = int (*)(VELD_SCHED_TASK*, int);
  struct Case {
    const char* name;
    Setter setter;
    int good, bad1, bad2;
  };
  const Case cases[] = {
      {"month", VELDSchedCTaskSetStartMonth, 12, 0, 13},
      {"day", VELDSchedCTaskSetStartDay, 31, 0, 32},
      {"hour", VELDSchedCTaskSetRunHour, 23, -1, 24},
      {"minute", VELDSchedCTaskSetRunMin, 59, -1, 60},
      {"once", VELDSchedCTaskSetOnce, 1, -1, 2},
  };
  veldsched::TaskList taskOwner(VELDSchedTaskAlloc());
  VELD_SCHED_TASK* task = taskOwner.Head();
  ASSERT_NE(task, nullptr);
  for (const Case& c : cases) {
    EXPECT_EQ(c.setter(task, c.good), 0) << c.name;
    EXPECT_LT(c.setter(task, c.bad1), 0) << c.name << " " << c.bad1;
    EXPECT_LT(c.setter(task, c.bad2), 0) << c.name << " " << c.bad2;
  }
  EXPECT_LT(VELDSchedCTaskSetApp(task, "two\nlines"), 0);
  EXPECT_LT(VELDSchedCTaskSetCommand(task, std::string(2000, 'x').c_str()), 0);
  // Never filled with a start date: not storable.
  veldsched::TaskList emptyOwner(VELDSchedTaskAlloc());
  VELD_SCHED_TASK* empty = emptyOwner.Head();
  ASSERT_NE(empty, nullptr);
  EXPECT_LT(VELDSchedTaskSave(empty), 0);
  EXPECT_TRUE(StoredTasks().empty());
}

// A store write that fails (through the OS library's seam) fails the save
// with the error state naming the file and its errno, and leaves the store's
// files as they were: no temporary, no half task.
TEST_F(ChannelTest, SaveThatCannotWriteNamesTheFileAndLeavesNothing) {
  const int first = PlantTask("a", "/bin/true", time(nullptr) + 3600);
  ASSERT_GT(first, 0);
  struct Case {
    const char* name;
    veldos::Call call;
    int nth;
    int err;
    std::string subject;
  };
  // The save writes the id counter first, then the task file.
  const Case kCases[] = {
      {"counter: disk full", veldos::Call::kWrite, 1, ENOSPC, std::string(kStore) + "/next_id"},
      {"task file cannot be put in place", veldos::Call::kRename, 2, EIO,
       std::string(kStore) + "/" + std::to_string(first + 1) + ".task"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> before = SortedEntries();
    veldsched::TaskList taskOwner(VELDSchedTaskAlloc());
    VELD_SCHED_TASK* task = taskOwner.Head();
    ASSERT_NE(task, nullptr);
    ASSERT_EQ(VELDSchedTaskLoad(first, task), 0);
    task->id = -1;  // stored as a new task
    veldos::FaultEnv faults;
    faults.Fail(c.call, c.nth, c.err);
    int rc;
    {
      veldos::ScopedEnv use(&faults);
      rc = VELDSchedTaskSave(task);
    }
    EXPECT_LT(rc, 0);
    EXPECT_EQ(task->id, -1);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_FILE_WRITE);
    EXPECT_EQ(std::string(VLIBCErrorGetSubject()), c.subject);
    EXPECT_EQ(VLIBCErrorGetErrno(), c.err);
    EXPECT_EQ(SortedEntries(), before);
    EXPECT_EQ(StoredApps(), std::vector<std::string>{"a"});
  }
}

TEST_F(ChannelTest, AppNameIsCutToTheBuffer) {
  veldsched::TaskList taskOwner(VELDSchedTaskAlloc());
  VELD_SCHED_TASK* task = taskOwner.Head();
  ASSERT_NE(task, nullptr);
  ASSERT_EQ(VELDSchedCTaskSetApp(task, kExpireTaskApp), 0);
  char buf[8];
  memset(buf, 'z', sizeof buf);
  EXPECT_EQ(VELDSchedCTaskGetApp(buf, sizeof buf, task), 0);
  EXPECT_STREQ(buf, "VELD.UL");
}

TEST_F(ChannelTest, DamagedTaskFileIsReportedAndSkipped) {
  const time_t later = time(nullptr) + 3600;
  const int good = PlantTask("VELD.Other.Backup", "/bin/true", later);
  const std::string goodText = ReadFile(TaskFile(good));
  // The good task's text stored as task `id`, with one line replaced.
  auto storedAs = [&](int id, const std::string& oldLine, const std::string& newLine) {
    std::string text = goodText;
    text.replace(text.find("id=" + std::to_string(good) + "\n"), std::to_string(good).size() + 4,
                 "id=" + std::to_string(id) + "\n");
    return text.replace(text.find(oldLine), oldLine.size(), newLine);
  };
  const struct {
    int id;
    std::string text;
  } damaged[] = {
      {good + 1, "garbage\n"},
      {good + 2, goodText + "run_hour=99\n"},  // repeated, out of range
      {good + 3, goodText},                    // id differs from its name
      // Values the setters refuse: a NUL byte would cut the command short,
      // a carriage return would make another text of it.
      {good + 4,
       storedAs(good + 4, "command=/bin/true", std::string("command=/bin/true\0 -x", 20))},
      {good + 5, storedAs(good + 5, "command=/bin/true", "command=/bin/true\r")},
      {good + 6, storedAs(good + 6, "app=VELD.Other.Backup", "app=VELD.Other\rBackup")},
  };
  for (const auto& file : damaged) WriteFile(TaskFile(file.id), file.text);
  const int after = PlantTask("VELD.Other.Later", "/bin/true", later);
  EXPECT_GT(after, good + 6);  // damaged files still hold their ids

  std::vector<VELD_SCHED_TASK> tasks = StoredTasks();
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].id, good);
  EXPECT_EQ(tasks[1].id, after);
  for (const auto& file : damaged) {
    const std::string prefix = "libveldscheduler: skipping task file " + TaskFile(file.id) + ": ";
    bool reported = false;
    for (const std::string& text : Log().Texts()) reported |= text.rfind(prefix, 0) == 0;
    EXPECT_TRUE(reported) << prefix << "\n" << Log().Dump();
  }

  std::string out;
  EXPECT_EQ(RunScheduler({"list"}, &out), 0);
  EXPECT_NE(out.find(std::to_string(good) + " once=1"), std::string::npos) << out;
  EXPECT_NE(out.find("app=VELD.Other.Later"), std::string::npos) << out;
}

TEST_F(ChannelTest, RunDueRunsTheExpiryTaskOnceAndRemovesIt) {
  Standin checker = InstallStandin(kChannelChecker);
  SetInfo(kChannelIntervalKey, "0");
  const time_t opened = time(nullptr);
  ASSERT_EQ(SUPPORTFORMUtil::turnOnSupportChannel(), 0);
  const std::string other = "VELD.Other.Backup";
  PlantTask(other, "/bin/true", opened + 86400);

  EXPECT_EQ(RunScheduler({"run-due", "--now", std::to_string(opened + 30)}), 0);
  EXPECT_TRUE(checker.Calls().empty());
  EXPECT_EQ(StoredApps(), (std::vector<std::string>{kExpireTaskApp, other}));

  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(RunScheduler({"run-due", "--now", std::to_string(opened + 200)}), 0) << round;
  }
  ASSERT_EQ(checker.Calls().size(), 1u);
  EXPECT_TRUE(checker.Calls()[0].args.empty());
  EXPECT_EQ(checker.Calls()[0].euid, 0u);
  EXPECT_EQ(StoredApps(), (std::vector<std::string>{other}));
}

TEST_F(ChannelTest, RunDueRunsAsTheOwnerAndRemovesFailedTasks) {
  const time_t past = time(nullptr) - 600;
  Standin failing = InstallStandin("/usr/veld/bin/veldtest-failing", StandinSpec{"", 3, 0, ""});
  Standin asNobody = InstallStandin("/usr/veld/bin/veldtest-nobody");
  const int failingId = PlantTask("a", failing.Path() + " one  two", past);
  PlantTask("b", asNobody.Path(), past, 65534);

  EXPECT_NE(RunScheduler({"run-due"}), 0);  // one command failed
  ASSERT_EQ(failing.Calls().size(), 1u);
  EXPECT_EQ(failing.Calls()[0].args, (std::vector<std::string>{"one", "two"}));
  ASSERT_EQ(asNobody.Calls().size(), 1u);
  EXPECT_EQ(asNobody.Calls()[0].ruid, 65534u);
  EXPECT_EQ(asNobody.Calls()[0].euid, 65534u);
  EXPECT_TRUE(StoredTasks().empty());
  EXPECT_TRUE(Log().Has("task " + std::to_string(failingId) + ": " + failing.Path() +
                        " one  two failed with exit status 3"))
      << Log().Dump();
}

TEST_F(ChannelTest, RunDueTaskHoldsNoDescriptorOfTheScheduler) {
  // Inherited by veld-scheduler from this test; its task must not get it.
  int inherited = open("/dev/null", O_RDONLY);
  ASSERT_GT(inherited, 2);
  const std::string probe = "/usr/veld/bin/veldtest-fd-probe";
  WriteFile(probe, "#!/bin/sh\nls /proc/self/fd > /tmp/run-due-fds\n", 0755);
  PlantTask("VELD.Other.Probe", probe, time(nullptr) - 60);
  EXPECT_EQ(RunScheduler({"run-due"}), 0);
  close(inherited);
  // The shell's own descriptors 0-2 and the one ls opens to list them.
  const std::string fds = ReadFile("/tmp/run-due-fds");
  EXPECT_EQ(fds.find(std::to_string(inherited) + "\n"), std::string::npos) << fds;
}

// The device's channel checker (the demo device's), with the helpers it
// sources, at its real path; removed again when the guard goes.
class DemoChecker {
 public:
  DemoChecker() {
    for (const char* path : kFiles) {
      WriteFile(path, ReadFile(SourceDir() + "/device/demo" + path), 0755);
    }
    RemoveAll(kActivity);
  }
  ~DemoChecker() {
    for (const char* path : kFiles) RemoveAll(path);
  }
  static std::string Activity() { return ReadFile(kActivity); }

 private:
  static constexpr const char* kFiles[] = {kChannelChecker, "/usr/veld/share/demo/lib.sh"};
  static constexpr const char kActivity[] = "/run/veld-demo/activity.log";
};

// The task's moment is stored as local date and time fields, so a scheduler
// that runs under another time zone than the one the channel was opened in
// (three hours east here) starts the checker three hours before the expiry.
// The checker then schedules itself again for the expiry, and the channel
// still closes on time.
TEST_F(ChannelTest, CheckerStartedEarlyByAnotherTimeZoneRunsAgainAtTheExpiry) {
  DemoChecker checker;
  setenv("TZ", "UTC", 1);
  tzset();
  SetInfo(kChannelIntervalKey, "36000");
  ASSERT_EQ(SUPPORTFORMUtil::turnOnSupportChannel(), 0);
  const time_t expire = std::stoll(GetInfo(kChannelExpireKey));
  setenv("TZ", "Etc/GMT-3", 1);  // run-due and the checker inherit it
  tzset();
  relay_.ClearCalls();

  const std::vector<std::pair<time_t, bool>> runs = {
      {expire + 120 - 3 * 3600 + 60, false},  // the first task, three hours early
      {expire - 60, false},                   // before the expiry: not due again
      {expire + 180, true},                   // the task put back falls due
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.first - expire);
    EXPECT_EQ(RunScheduler({"run-due", "--now", std::to_string(run.first)}), 0);
    EXPECT_EQ(GetInfo(kChannelExpireKey), run.second ? "" : std::to_string(expire));
    std::vector<std::string> offCalls;
    for (const StandinCall& call : relay_.Calls()) offCalls.push_back(call.args.at(1));
    EXPECT_EQ(offCalls, run.second ? std::vector<std::string>{"off"} : std::vector<std::string>{});
    std::vector<VELD_SCHED_TASK> tasks = StoredTasks();
    if (run.second) {
      EXPECT_TRUE(tasks.empty());
      continue;
    }
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_STREQ(tasks[0].szApp, kExpireTaskApp);
    EXPECT_STREQ(tasks[0].szCommand, kChannelChecker);
    const time_t due = VELDSchedTaskDueTime(&tasks[0]);
    EXPECT_GT(due, expire + 60);
    EXPECT_LE(due, expire + 120);
  }
  const std::string activity = DemoChecker::Activity();
  EXPECT_NE(activity.find("channel open until " + std::to_string(expire) + ", left open"),
            std::string::npos)
      << activity;
  EXPECT_NE(activity.find("checking again at " + std::to_string(expire + 120)), std::string::npos)
      << activity;
  EXPECT_NE(activity.find("support channel closed at expiry"), std::string::npos) << activity;
}

}  // namespace
}  // namespace veldtest
