// Expiry of old bundles through the real scheduler: the task registered
// once, run by `veld-scheduler run-due` with its clock moved forward, the
// setting bundle_max_age_hours, and the task scheduling its next run.
#include <sys/time.h>
#include <unistd.h>
#include <veld/scheduler.h>

#include "bundles_test_support.h"
#include "expiry_task.h"
#include "expiry_tasks.h"
#include "file_holder.h"
#include "module/frame/shared_names.h"

namespace {

using supportbundles::RegisterExpiryTask;
using supportform::kModuleSettingsFile;

const char kStateDir[] = "/run/veld-webapid";

// Sets a file's modification time `hoursAgo` hours before `now`.
void Age(const std::string& path, time_t now, double hoursAgo) {
  struct timeval times[2];
  times[0].tv_sec = times[1].tv_sec = now - static_cast<time_t>(hoursAgo * 3600);
  times[0].tv_usec = times[1].tv_usec = 0;
  ASSERT_EQ(0, lutimes(path.c_str(), times)) << path;
}

// An ended polling task whose record was last written `hoursAgo` hours ago.
std::string EndedTask(time_t now, double hoursAgo) {
  VELD::SetStateDir(kStateDir);
  VELD::APIRequest request;
  VELD::APIPolling polling;
  polling.SetRequest(&request);
  VELD::APIResponse response;
  polling.Start(
      &response, [](VELD::APIRequest*, VELD::APIResponse* r, void*) { r->SetError(1); }, nullptr);
  std::string id = response.GetData()["task_id"].asString();
  Json::Value record;
  for (int i = 0; i < 500 && !(polling.Status(id, record) && record["state"] == "ended"); ++i) {
    usleep(10000);
  }
  Age(std::string(kStateDir) + "/tasks/" + id + "/record.json", now, hoursAgo);
  return id;
}

class ExpiryTest : public veldtest::DeviceTest {};

TEST_F(ExpiryTest, RunDueRemovesWhatIsOlderThanTheSetting) {
  const std::string program = veldtest::BuildDir() + "/bin/veld-bundle-expire";
  const std::string scheduler = veldtest::BuildDir() + "/bin/veld-scheduler";
  struct Case {
    const char* setting;  // nullptr: absent
    bool youngKept;       // the archive of 10 hours kept
  } cases[] = {{nullptr, true},
               {"bundle_max_age_hours=\"72\"\n", true},
               {"bundle_max_age_hours=\"9\"\n", false},
               {"bundle_max_age_hours=\"-3\"\n", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting ? c.setting : "absent");
    ResetDevice();
    veldtest::RemoveAll(kStateDir);
    if (c.setting) veldtest::WriteFile(kModuleSettingsFile, c.setting);
    const time_t now = time(nullptr);
    const std::string old = "/tmp/@tmp/SupportFormAttach11.zip";
    const std::string young = "/root/@tmp/SupportFormAttach12.zip";
    for (const std::string& path : {old, old + ".sha256", old + ".manifest.json", young}) {
      veldtest::WriteFile(path, "bundle");
    }
    Age(old, now, 80);
    Age(young, now, 10);
    std::string oldRecord = EndedTask(now, 80);
    std::string youngRecord = EndedTask(now, 1);

    ASSERT_EQ(0, RegisterExpiryTask(program, kStateDir, now));
    ASSERT_EQ(0, RegisterExpiryTask(program, kStateDir, now)) << "kept, not doubled";
    EXPECT_EQ((std::vector<std::string>{program + " --state " + kStateDir}),
              bundlestest::ExpiryTaskCommands());

    // Not due yet: nothing happens.
    EXPECT_EQ(0, veldtest::RunProgram({scheduler, "run-due", "--now", std::to_string(now)}));
    EXPECT_TRUE(veldtest::Exists(old));
    // An hour and a minute later the task is due; the clock moves with it.
    EXPECT_EQ(0, veldtest::RunProgram({scheduler, "run-due", "--now", std::to_string(now + 3660)}));
    EXPECT_FALSE(veldtest::Exists(old));
    EXPECT_FALSE(veldtest::Exists(old + ".sha256") || veldtest::Exists(old + ".manifest.json"));
    EXPECT_EQ(c.youngKept, veldtest::Exists(young));
    Json::Value record;
    VELD::APIPolling service;
    EXPECT_FALSE(service.Status(oldRecord, record)) << "record of a task ended long ago";
    EXPECT_TRUE(service.Status(youngRecord, record));
    EXPECT_EQ(1u, bundlestest::ExpiryTaskCommands().size()) << "the next run is scheduled";
    // ... an hour after the real clock, not after the clock run-due was given.
    std::vector<time_t> due = bundlestest::ExpiryTaskDueTimes();
    ASSERT_EQ(1u, due.size());
    EXPECT_LE(due[0], time(nullptr) + 3600 + 60) << "due " << due[0] - now << " s after now";
  }
}

TEST_F(ExpiryTest, ArchiveOfARunningTaskAndOpenDownloadsStay) {
  const time_t now = time(nullptr);
  VELD::SetStateDir(kStateDir);
  // The sidecar names a running task: its (old-looking) archive stays.
  std::string taskId = bundlestest::StartSleepingTask("supportformcollectlog");
  const std::string partial = "/tmp/@tmp/SupportFormAttach21.zip";
  veldtest::WriteFile(partial, "partial");
  veldtest::WriteFile(partial + ".sources.json",
                      "{\"sources\": [], \"task_id\": \"" + taskId + "\"}");
  Age(partial, now, 100);
  Age(partial + ".sources.json", now, 100);
  for (int i = 0; i < 300 && bundlestest::List()["data"]["running"].size() != 1; ++i) {
    usleep(10000);
  }
  // An archive open for reading, as a download holds it.
  const std::string open = "/tmp/@tmp/SupportFormAttach22.zip";
  veldtest::WriteFile(open, std::string(1 << 20, 'z'));
  Age(open, now, 100);
  veldtest::FileHolder reading(fopen(open.c_str(), "rb"));
  ASSERT_NE(nullptr, reading.get());

  const std::string program = veldtest::BuildDir() + "/bin/veld-bundle-expire";
  EXPECT_EQ(0, veldtest::RunProgram({program, "--state", kStateDir}));
  EXPECT_TRUE(veldtest::Exists(partial) && veldtest::Exists(partial + ".sources.json"));
  EXPECT_FALSE(veldtest::Exists(open));
  std::string content(1 << 20, '\0');
  EXPECT_EQ(content.size(), fread(&content[0], 1, content.size(), reading.get()))
      << "read to its end";
  EXPECT_EQ(std::string(1 << 20, 'z'), content);
  reading.reset();
  VELD::APIPolling().Stop(taskId, true);
}

}  // namespace
