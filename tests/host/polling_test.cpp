// Polling tasks started over HTTP: the start answer, status while running
// and at the end, Stop, a crashing task, hostile task ids.
#include <unistd.h>

#include <chrono>
#include <thread>

#include "host_fixture.h"

namespace {

// Drives polling tasks through the start, status and stop calls of the test module. The file at
// kGo is the gate: a task from `start` reports running, then waits until that file exists, so a
// test holds it there until it writes the file. SetUp removes the file before the host starts,
// since a leftover would let the task finish at once. In a status answer the outer `success`
// belongs to the call, `data` is the task's record and `data.data` is what the task itself
// reported.
const char kGo[] = "/tmp/polling-go";

class HostPollingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unlink(kGo);
    host_.Start(2);
  }
  Json::Value Status(const std::string& id) {
    return host_.Call("Test.Polling", 1, "status", {{"task_id", id}});
  }
  // Polls status until `done` holds for the answer (10 s at most).
  template <typename Done>
  Json::Value WaitFor(const std::string& id, Done done) {
    Json::Value answer;
    for (int i = 0; i < 500; ++i) {
      answer = Status(id);
      if (done(answer)) return answer;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The failure is not fatal and the last answer is still returned, so the caller's own checks
    // run on it too.
    ADD_FAILURE() << "task " << id << " stuck at " << answer;
    return answer;
  }
  hosttest::Host host_;
};

TEST_F(HostPollingTest, StartStatusStop) {
  Json::Value start = host_.Call("Test.Polling", 1, "start", {{"go", kGo}});
  ASSERT_TRUE(start["success"].asBool()) << start;
  // The start answer holds the id alone; what the task reports is read through status.
  ASSERT_EQ(1u, start["data"].size()) << start;
  std::string id = start["data"]["task_id"].asString();
  // find gives 0 only if the id begins with the prefix that the module set; a later match or npos
  // fails.
  EXPECT_EQ(0u, id.find("testpolling_")) << id;

  Json::Value running =
      WaitFor(id, [](const Json::Value& a) { return a["data"]["state"].asString() == "running"; });
  EXPECT_TRUE(running["data"]["success"].asBool());
  EXPECT_EQ(veldtest::ParseJson(R"({"finished": false})"), running["data"]["data"]);

  veldtest::WriteFile(kGo, "");
  Json::Value ended =
      WaitFor(id, [](const Json::Value& a) { return a["data"]["state"].asString() == "ended"; });
  Json::Value data = ended["data"]["data"];
  EXPECT_TRUE(data["finished"].asBool());
  EXPECT_EQ("/tmp/@tmp/SupportFormAttach1.zip", data["path"].asString());
  // The task reports its own getpid, so a match would mean that it ran inside a worker.
  for (pid_t worker : host_.Workers()) EXPECT_NE(worker, data["task_pid"].asInt());

  EXPECT_TRUE(host_.Call("Test.Polling", 1, "stop", {{"task_id", id}})["success"].asBool());
  Json::Value gone = Status(id);
  // 117 is what the module's handler answers whenever Status fails; the polling error that tells
  // the reason travels in the error's data.
  EXPECT_EQ(117, gone["error"]["code"].asInt());
  EXPECT_EQ(VELD::POLLING_ERR_NOT_FOUND, gone["error"]["data"].asInt());
}

TEST_F(HostPollingTest, StopEndsARunningTask) {
  std::string id =
      host_.Call("Test.Polling", 1, "start", {{"go", kGo}})["data"]["task_id"].asString();
  WaitFor(id, [](const Json::Value& a) { return a["data"]["state"].asString() == "running"; });
  EXPECT_TRUE(host_.Call("Test.Polling", 1, "stop", {{"task_id", id}})["success"].asBool());
  EXPECT_EQ(117, Status(id)["error"]["code"].asInt());
  veldtest::WriteFile(kGo, "");  // a task that still lived would now write its record again
  // The task looks for the file every 20 ms, so 200 ms gives a survivor about ten looks.
  usleep(200000);
  EXPECT_FALSE(veldtest::Exists(std::string(hosttest::kStateDir) + "/tasks/" + id));
}

TEST_F(HostPollingTest, CrashingTaskReadsAsFailed) {
  std::string id = host_.Call("Test.Polling", 1, "start_crashing")["data"]["task_id"].asString();
  Json::Value failed =
      WaitFor(id, [](const Json::Value& a) { return a["data"]["state"].asString() == "failed"; });
  // The task kills itself with SIGKILL right after reporting running, so it cannot record its own
  // end; the failed state has to be worked out without its help.
  EXPECT_FALSE(failed["data"]["success"].asBool());
  EXPECT_EQ(100, failed["data"]["error"]["code"].asInt());
  EXPECT_EQ(100, Status(id)["data"]["error"]["code"].asInt()) << "on every query";
}

TEST_F(HostPollingTest, HostileTaskIds) {
  // A well-formed record outside the tasks directory: an id followed as a path could find
  // something to read here, and a stop something to remove, which the last check would show.
  veldtest::WriteFile("/run/record.json", R"({"state": "ended", "group": "admin"})");
  struct Case {
    const char* id;
    int error;
  } cases[] = {
      {"../../../record.json", VELD::POLLING_ERR_BAD_ID},
      {"../tasks", VELD::POLLING_ERR_BAD_ID},
      {"testpolling_x/../../keys", VELD::POLLING_ERR_BAD_ID},
      {"", VELD::POLLING_ERR_BAD_ID},
      {"testpolling_0000", VELD::POLLING_ERR_NOT_FOUND},
  };
  // Ids with a slash and the empty id are refused for their form, while a plain id without a task
  // is merely not found.
  for (const Case& c : cases) {
    Json::Value answer = Status(c.id);
    EXPECT_EQ(117, answer["error"]["code"].asInt()) << c.id;
    EXPECT_EQ(c.error, answer["error"]["data"].asInt()) << c.id;
    EXPECT_EQ(117,
              host_.Call("Test.Polling", 1, "stop", {{"task_id", c.id}})["error"]["code"].asInt());
  }
  EXPECT_TRUE(veldtest::Exists("/run/record.json"));
}

TEST_F(HostPollingTest, TasksKeepTheirRecordsWhenTheHostStops) {
  std::string id =
      host_.Call("Test.Polling", 1, "start", {{"go", kGo}})["data"]["task_id"].asString();
  WaitFor(id, [](const Json::Value& a) { return a["data"]["state"].asString() == "running"; });
  EXPECT_EQ(0, host_.Stop());
  const std::string record = std::string(hosttest::kStateDir) + "/tasks/" + id + "/record.json";
  // The gate opens only after the host has stopped, so the ended state must come from the task,
  // which outlived it.
  veldtest::WriteFile(kGo, "");
  bool ended = false;
  for (int i = 0; i < 500 && !ended; ++i) {
    // No host is left to answer status, so the record is read from disk. The search expects
    // compact JSON, with no space after the colon.
    ended = veldtest::ReadFile(record).find("\"state\":\"ended\"") != std::string::npos;
    if (!ended) usleep(20000);
  }
  EXPECT_TRUE(ended) << veldtest::ReadFile(record);
}

}  // namespace
