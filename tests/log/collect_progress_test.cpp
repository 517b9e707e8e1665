// What a running collect tells its followers: the steps it publishes (Log
// status answers them as "progress"), and the files it leaves beside the
// finished archive (its sources and its sha256).
#include <unistd.h>

#include "log_test_support.h"

namespace {

using logtest::kAppCollector;
using logtest::WritesFile;
using supportform::logs::kZipProgram;

const char kRealZip[] = "/root/real-zip";
const char kZipWrapper[] = "/root/zip-wrapper";

class CollectProgressTest : public logtest::CollectorsTest {
 protected:
  void SetUp() override {
    CollectorsTest::SetUp();
    InstallPackage("App", {{"log_collector", kAppCollector},
                           {"log_whitelist", "app-logs"},
                           {"displayname", "App"},
                           {"displayname_enu", "App Display"}});
    SlowSystemCollector(0.4);
    veldtest::StandinSpec slowApp = WritesFile("app.log");
    slowApp.sleepSeconds = 0.4;
    InstallStandin(kAppCollector, slowApp);
    ASSERT_EQ(0, veldtest::RunProgram({"/bin/cp", "--remove-destination", kZipProgram, kRealZip}));
  }
};

// Puts a zip at kZipWrapper that runs the shell `lines` before the device's
// zip (bind it over kZipProgram to use it).
void WriteZipWrapper(const std::string& lines) {
  veldtest::WriteFile(kZipWrapper, "#!/bin/sh\n" + lines + "exec " + kRealZip + " \"$@\"\n", 0755);
}

// The distinct progress values a collect of App (masked when `mask`) went
// through, in order, and its finished answer.
Json::Value FollowCollect(Json::Value* finished, bool mask = false) {
  Json::Value params(Json::objectValue);
  params["app_list"].append("App");
  if (mask) params["mask"] = true;
  std::string taskId = logtest::StartCollect(params);
  Json::Value steps(Json::arrayValue);
  *finished = logtest::WaitCollectDone(taskId, [&steps](const Json::Value& answer) {
    const Json::Value& progress = answer["data"]["progress"];
    if (progress.isObject() && (steps.empty() || steps[steps.size() - 1] != progress)) {
      steps.append(progress);
    }
  });
  return steps;
}

TEST_F(CollectProgressTest, StepsInOrderAndCompressingBytesWhenTheZipTellsThem) {
  struct Case {
    const char* name;
    const char* zipPrelude;  // shell lines before the device's zip runs
    bool bytes;              // the real zip's own count ends the steps
  } cases[] = {
      // Reports "5 10" first, then the device's zip counts for itself.
      {"zip reports bytes",
       "printf '5 10\\n' > \"$VELD_ZIP_PROGRESS.t\" && mv \"$VELD_ZIP_PROGRESS.t\" "
       "\"$VELD_ZIP_PROGRESS\"\n",
       true},
      // A zip that is told nothing (as an older one would ignore it).
      {"zip reports nothing", "unset VELD_ZIP_PROGRESS\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteZipWrapper(std::string(c.zipPrelude) + "sleep 0.6\n");
    logtest::BindMount zip(kZipWrapper, kZipProgram);

    Json::Value finished;
    Json::Value steps = FollowCollect(&finished);
    Json::Value expected(Json::arrayValue);
    expected.append(veldtest::ParseJson(R"({"step": "system_logs", "sources": ["App"],
                                            "mask": false})"));
    expected.append(veldtest::ParseJson(R"({"step": "package", "package": "App",
                                            "name": "App Display", "sources": ["App"],
                                            "mask": false})"));
    expected.append(veldtest::ParseJson(R"({"step": "compressing", "sources": ["App"],
                                            "mask": false})"));
    if (c.bytes) {
      // The status answer reads the zip's own count when asked: the step
      // shows "5 10" while the wrapper's line stands, then the device's zip
      // counts for itself (a count may come and go between two calls).
      const Json::Value reported = veldtest::ParseJson(
          R"({"step": "compressing", "done": 5, "total": 10, "sources": ["App"], "mask": false})");
      bool sawReported = false;
      for (Json::Value::ArrayIndex i = 2; i < steps.size(); ++i) {
        EXPECT_EQ("compressing", steps[i]["step"].asString()) << steps[i];
        if (steps[i] == reported) sawReported = true;
        if (!steps[i].isMember("done")) continue;
        EXPECT_LE(steps[i]["done"].asInt64(), steps[i]["total"].asInt64()) << steps[i];
        EXPECT_GT(steps[i]["total"].asInt64(), 0) << steps[i];
      }
      EXPECT_TRUE(sawReported) << steps;
      if (steps.size() > 3) steps.resize(3);
      if (steps.size() == 3) steps[2] = expected[2];
    }
    EXPECT_EQ(expected, steps);
    EXPECT_EQ((std::vector<std::string>{"finished", "path"}), finished["data"].getMemberNames())
        << "the finished answer is the plain one: " << finished;
    EXPECT_FALSE(veldtest::Exists(finished["data"]["path"].asString() + ".progress"));
  }
}

// A page that picks up a running collect (after a reload) learns from any
// one step what it collects and whether it masks.
TEST_F(CollectProgressTest, EveryStepOfAMaskedCollectCarriesItsSourcesAndMask) {
  // The compressing step lasts long enough for the follower to see it on a
  // busy machine, as the steps before it do.
  WriteZipWrapper("sleep 0.6\n");
  logtest::BindMount zip(kZipWrapper, kZipProgram);
  Json::Value finished;
  Json::Value steps = FollowCollect(&finished, true);
  ASSERT_GE(steps.size(), 3u) << steps;
  for (const Json::Value& step : steps) {
    EXPECT_EQ(veldtest::ParseJson(R"(["App"])"), step["sources"]) << step;
    EXPECT_EQ(Json::Value(true), step["mask"]) << step;
  }
  EXPECT_TRUE(finished["data"]["masked"].isObject()) << "a masked bundle came of it: " << finished;
}

// The task works on one thread: while its zip runs, the process that
// started the zip (the task, the zip's parent) has no other thread, and the
// zip's own count still reaches the status answer.
TEST_F(CollectProgressTest, TheTaskRunsNoThreadOfItsOwnWhileItCompresses) {
  const std::string threads = "/tmp/zip-parent-threads";
  veldtest::RemoveAll(threads);
  WriteZipWrapper(
      "printf '3 9\\n' > \"$VELD_ZIP_PROGRESS\"\nsleep 0.5\n"
      "grep '^Threads:' /proc/$PPID/status > " +
      threads + "\n");
  logtest::BindMount zip(kZipWrapper, kZipProgram);
  Json::Value finished;
  Json::Value steps = FollowCollect(&finished);
  EXPECT_TRUE(finished["data"]["finished"].asBool()) << finished;
  EXPECT_EQ("Threads:\t1\n", veldtest::ReadFile(threads));
  bool sawCount = false;
  for (const Json::Value& step : steps) {
    if (step["step"] == "compressing" && step["done"] == 3 && step["total"] == 9) {
      sawCount = true;
    }
  }
  EXPECT_TRUE(sawCount) << steps;
}

// The digest beside the archive is the archive's, whether the zip reported
// it with its last progress line or not (then it is read from the archive).
TEST_F(CollectProgressTest, FinishedArchiveKeepsItsSourcesAndSha256Beside) {
  struct Case {
    const char* name;
    std::string zipPrelude;  // shell lines before the device's zip runs
  } cases[] = {
      {"the device's zip", ""},
      {"a zip that is told nothing", "unset VELD_ZIP_PROGRESS\n"},
      // Counts its bytes to the end but gives no digest.
      {"a zip whose last line has no digest",
       "report=$VELD_ZIP_PROGRESS\nunset VELD_ZIP_PROGRESS\n" + std::string(kRealZip) +
           " \"$@\" || exit\nprintf '10 10\\n' > \"$report\"\nexit 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteZipWrapper(c.zipPrelude);
    logtest::BindMount zip(kZipWrapper, kZipProgram);
    Json::Value params(Json::objectValue);
    params["app_list"].append("App");
    params["app_list"].append(7);  // not text: not a source
    std::string taskId = logtest::StartCollect(params);
    std::string path = logtest::WaitCollectDone(taskId)["data"]["path"].asString();
    ASSERT_FALSE(path.empty());

    std::string sum;
    ASSERT_EQ(0, veldtest::RunProgram({"/usr/bin/sha256sum", path}, &sum));
    std::string name = path.substr(path.rfind('/') + 1);
    EXPECT_EQ(sum.substr(0, 64) + "  " + name + "\n", veldtest::ReadFile(path + ".sha256"));
    EXPECT_EQ(veldtest::ParseJson(R"({"sources": ["App"], "task_id": ")" + taskId + "\"}"),
              veldtest::ParseJson(veldtest::ReadFile(path + ".sources.json")));
  }
}

}  // namespace
