// The device for support channel tests: a relay daemon stand-in, a
// non-UTC local time zone, and helpers over the real scheduler store.
#ifndef VELDTEST_CHANNEL_FIXTURE_H_
#define VELDTEST_CHANNEL_FIXTURE_H_

#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <veld/scheduler.h>

#include <string>
#include <vector>

#include "harness.h"
#include "supportform_util/channel_names.h"

namespace veldtest {

// The channel's keys, programs and app name by their own names.
using namespace supportform::channel;

constexpr char kStore[] = "/etc/veld/scheduler";

class ChannelTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    // Half-hour offset: hours and minutes of local time differ from UTC.
    setenv("TZ", "Asia/Kolkata", 1);
    tzset();
    relay_ = InstallStandin(kRelayDaemon);
  }

  // Every stored task, in id order (copies, chain pointers cleared).
  static std::vector<VELD_SCHED_TASK> StoredTasks() {
    std::vector<VELD_SCHED_TASK> tasks;
    veldsched::TaskList list;
    EXPECT_EQ(VELDSchedTaskListGet(list.Address(), nullptr), 0);
    for (VELD_SCHED_TASK* task = list.Head(); task != nullptr; task = VELDSchedTaskNext(task)) {
      tasks.push_back(*task);
      tasks.back().next = nullptr;
    }
    return tasks;
  }

  static std::vector<std::string> StoredApps() {
    std::vector<std::string> apps;
    for (const VELD_SCHED_TASK& task : StoredTasks()) apps.push_back(task.szApp);
    return apps;
  }

  // Stores a one-time task for `app` due at `when`; returns its id.
  static int PlantTask(const std::string& app, const std::string& command, time_t when,
                       int owner = 0) {
    struct tm local;
    localtime_r(&when, &local);
    veldsched::TaskList taskOwner(VELDSchedTaskAlloc());
    VELD_SCHED_TASK* task = taskOwner.Head();
    EXPECT_NE(task, nullptr);
    if (task == nullptr) return -1;
    bool ok = VELDSchedTaskLoad(-1, task) == 0 && VELDSchedCTaskSetOnce(task, 1) == 0 &&
              VELDSchedCTaskSetState(task, 1) == 0 && VELDSchedCTaskSetOwner(task, owner) == 0 &&
              VELDSchedCTaskSetStartYear(task, local.tm_year + 1900) == 0 &&
              VELDSchedCTaskSetStartMonth(task, local.tm_mon + 1) == 0 &&
              VELDSchedCTaskSetStartDay(task, local.tm_mday) == 0 &&
              VELDSchedCTaskSetRunHour(task, local.tm_hour) == 0 &&
              VELDSchedCTaskSetRunMin(task, local.tm_min) == 0 &&
              VELDSchedCTaskSetApp(task, app.c_str()) == 0 &&
              VELDSchedCTaskSetCommand(task, command.c_str()) == 0 && VELDSchedTaskSave(task) == 0;
    EXPECT_TRUE(ok) << "planting " << app;
    int id = task->id;
    return id;
  }

  // The whole store as text, to show that nothing in it changed.
  static std::string StoreSnapshot() {
    std::string text;
    for (const VELD_SCHED_TASK& task : StoredTasks()) {
      text += ReadFile(std::string(kStore) + "/" + std::to_string(task.id) + ".task");
    }
    return text;
  }

  // veld-scheduler with `args`; its exit status.
  static int RunScheduler(const std::vector<std::string>& args, std::string* out = nullptr) {
    std::vector<std::string> argv = {BuildDir() + "/bin/veld-scheduler"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, out);
  }

  Standin relay_;
};

}  // namespace veldtest

#endif  // VELDTEST_CHANNEL_FIXTURE_H_
