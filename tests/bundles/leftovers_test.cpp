// What crashed and failed collects leave, through real collect tasks: the
// bundle list shows it apart from the bundles, delete and the expiry remove
// it, and the sources a collector could not finish are marked.
#include <glob.h>
#include <signal.h>
#include <unistd.h>

#include "bundles_test_support.h"
#include "log/archives/log_names.h"

namespace {

using bundlestest::List;
using supportbundles::SB_ERR_NOT_AN_ARCHIVE;
using supportbundles::SB_ERR_RUNNING;
using supportform::logs::kZipProgram;

using veldtest::Glob;

// The one work directory whose builder still runs (its number is its pid).
pid_t BuilderOf(const std::string& workDir) {
  // Adding 6 skips "Attach": /volume1/@tmp/SupportFormAttach4321 gives 4321. The path must contain
  // that word followed by digits, as stoll throws when it finds no number.
  return static_cast<pid_t>(std::stoll(workDir.substr(workDir.rfind("Attach") + 6)));
}

// Carries no app_list; a test that needs sources appends them, which turns the missing member into
// an array.
Json::Value Masked() {
  Json::Value params(Json::objectValue);
  params["mask"] = true;
  return params;
}

// Replaces the system collector's output with a large log, so that masking lasts long enough to be
// caught in the act and leftovers take up measurable room.
class LeftoversTest : public logtest::CollectorsTest {
 protected:
  // The base set-up has to run first, since the collector updated here belongs to it.
  void SetUp() override {
    CollectorsTest::SetUp();
    // 16 MB of addresses for the masking to work through.
    veldtest::StandinSpec logs;
    // The empty loop leaves d at the last argument, which the script uses as the target folder.
    // yes repeats the line without end and head cuts it at 16,000,000 bytes.
    logs.script =
        "for d; do :; done; mkdir -p \"$d\" && yes 'from 10.0.0.7 to 10.0.0.8 via fe80::1' "
        "| head -c 16000000 > \"$d/messages\"";
    systemCollector_.Update(logs);
  }
  // The list's paths of one member.
  static std::vector<std::string> Paths(const Json::Value& list, const char* member) {
    // Keeps the list's order; a member that is missing gives an empty vector.
    std::vector<std::string> paths;
    for (const Json::Value& entry : list["data"][member]) paths.push_back(entry["path"].asString());
    return paths;
  }
};

// Kills two builders at different points, checks how the list shows the remains, then removes them
// by delete and by expiry until the volume has exactly the free room it started with.
TEST_F(LeftoversTest, KilledCollectsAreListedApartAndRemovedByDeleteAndExpiry) {
  // Taken before the first collect, because the last comparison with it is for equality.
  const unsigned long long before = logtest::AvailableBytes("/volume1");

  // Killed while it masks: a half-masked work directory stays.
  std::string masking = logtest::StartCollect(Masked());
  // Lets the callback, which sees one answer after another, kill once only. A kill that fails
  // leaves it false, so the next answer seen in the masking step tries again.
  bool killed = false;
  logtest::WaitCollectDone(masking, [&](const Json::Value& answer) {
    if (killed || answer["data"]["progress"]["step"].asString() != "masking") return;
    // The closing [0-9] leaves out names ending in .zip. A .sha256 sidecar would match as well,
    // but no archive has been finished yet.
    std::vector<std::string> dirs = Glob("/volume1/@tmp/SupportFormAttach*[0-9]");
    ASSERT_EQ(1u, dirs.size());
    // SIGKILL cannot be caught, so the builder gets no chance to clean up after itself.
    killed = kill(BuilderOf(dirs[0]), SIGKILL) == 0;
  });
  // An ASSERT inside the callback leaves only the callback, so the test itself has to stop here if
  // no kill took place.
  ASSERT_TRUE(killed) << "the task was seen masking";
  std::vector<std::string> firstDirs = Glob("/volume1/@tmp/SupportFormAttach*[0-9]");
  ASSERT_EQ(1u, firstDirs.size());

  // Killed right after zip, before the archive was declared complete.
  veldtest::WriteFile("/root/zip-then-die",
                      "#!/bin/sh\n" + veldtest::BuildDir() +
                          "/bin/veld-zip \"$@\"; kill -9 \"${PWD##*SupportFormAttach}\"\n",
                      0755);
  {
    // The script runs the working zip and then kills the process whose number ends the name of the
    // current folder: in SupportFormAttach4321 that is 4321. The block ends the mount, so the
    // collect at the end of the test gets the normal zip.
    logtest::BindMount zip("/root/zip-then-die", kZipProgram);
    Json::Value answer = logtest::WaitCollectDone(logtest::StartCollect(Masked()));
    EXPECT_FALSE(answer["success"].asBool()) << answer;
  }
  // Just one, as the first collect died before it reached the zip step.
  std::vector<std::string> archives = Glob("/volume1/@tmp/SupportFormAttach*.zip");
  ASSERT_EQ(1u, archives.size());
  // An archive and its work directory share a name up to ".zip".
  const std::string secondDir = archives[0].substr(0, archives[0].size() - 4);

  Json::Value list = List();
  EXPECT_EQ(std::vector<std::string>(), Paths(list, "bundles")) << list;
  std::vector<std::string> leftovers = Paths(list, "leftovers");
  // Sorted on both sides, as the order of the leftovers is not part of what is tested.
  std::sort(leftovers.begin(), leftovers.end());
  std::vector<std::string> expected = {firstDirs[0], secondDir, archives[0]};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, leftovers) << list;
  for (const Json::Value& entry : list["data"]["leftovers"]) {
    EXPECT_GT(entry["size"].asInt64(), 0) << entry;
    EXPECT_EQ(entry["path"].asString() == archives[0] ? "archive" : "work_directory",
              entry["kind"].asString());
  }
  // Each work directory holds a 16 MB log, 32 MB together; asking for 30 MB leaves some margin.
  EXPECT_LT(logtest::AvailableBytes("/volume1") + 30000000, before) << "both kept their logs";

  // Delete takes a dead task's work directory; the expiry takes the rest.
  Json::Value deleted = bundlestest::Call(supportbundles::SupportBundleDelete,
                                          bundlestest::One("path", firstDirs[0]));
  EXPECT_TRUE(deleted["success"].asBool()) << deleted;
  EXPECT_FALSE(veldtest::Exists(firstDirs[0]));
  // Deletes the archive alone; its work directory is left for the expiry run below.
  deleted =
      bundlestest::Call(supportbundles::SupportBundleDelete, bundlestest::One("path", archives[0]));
  EXPECT_TRUE(deleted["success"].asBool()) << "the incomplete archive too" << deleted;
  EXPECT_EQ(std::vector<std::string>(), Glob(archives[0] + "*"));
  // The directory is only moments old, so the clock handed to the program is moved 73 hours ahead
  // to make it look old enough.
  const std::string expire = veldtest::BuildDir() + "/bin/veld-bundle-expire";
  EXPECT_EQ(0, veldtest::RunProgram({expire, "--state", "/run/veld-webapid", "--now",
                                     std::to_string(time(nullptr) + 73 * 3600)}));
  EXPECT_EQ(std::vector<std::string>(), Glob("/volume1/@tmp/SupportFormAttach*"));
  EXPECT_EQ(before, logtest::AvailableBytes("/volume1")) << "the volume has its room back";
  // Two builders were killed, and two is also the number of collects that may build at once. If
  // the dead ones still held their slots, this collect would be refused.
  EXPECT_TRUE(veldtest::Exists(logtest::FinishedPathOr(
      logtest::WaitCollectDone(logtest::StartCollect(Json::Value(Json::objectValue))))))
      << "and a collect succeeds again";
}

// Sends delete a series of folder paths that it must refuse while a build is under way, then
// checks that the build's own directory is still there.
TEST_F(LeftoversTest, DeleteRefusesTheWorkDirectoryOfARunningBuildAndOtherFolders) {
  SlowSystemCollector(3);
  std::string taskId = logtest::StartCollect(Json::Value(Json::objectValue));
  std::vector<std::string> dirs;
  // Waits up to 3 s for the build to create its directory, the time its slow collector takes.
  for (int i = 0; i < 300 && dirs.empty(); ++i) {
    usleep(10000);
    dirs = Glob("/volume1/@tmp/SupportFormAttach*[0-9]");
  }
  ASSERT_EQ(1u, dirs.size());
  // Only the exact path of the work directory gets the answer that it is in use. The same path
  // with a slash added, or a folder inside it, is not accepted as a leftover's name at all.
  struct Case {
    std::string path;
    int code;
  } cases[] = {
      {dirs[0], SB_ERR_RUNNING},
      {dirs[0] + "/", SB_ERR_NOT_AN_ARCHIVE},
      {dirs[0] + "/txo", SB_ERR_NOT_AN_ARCHIVE},
      {"/volume1/@tmp", SB_ERR_NOT_AN_ARCHIVE},
      {"/volume1/@tmp/SupportFormUpload7", SB_ERR_NOT_AN_ARCHIVE},
      {"/volume1/@tmp/SupportFormAttach999997", SB_ERR_NOT_AN_ARCHIVE},
  };
  veldtest::MakeDirs("/volume1/@tmp/SupportFormUpload7");
  // Planted by another user: neither listed nor removed.
  veldtest::MakeDirs("/volume1/@tmp/SupportFormAttach999997", 0700);
  // The name fits the pattern of a work directory, so the foreign owner is what must keep it out.
  // Changing the owner needs root.
  ASSERT_EQ(0, chown("/volume1/@tmp/SupportFormAttach999997", 1234, 1234));
  EXPECT_EQ(0u, List()["data"]["leftovers"].size()) << List();
  for (const Case& c : cases) {
    Json::Value answer =
        bundlestest::Call(supportbundles::SupportBundleDelete, bundlestest::One("path", c.path));
    EXPECT_EQ(c.code, answer["error"]["code"].asInt()) << c.path << answer;
  }
  // Checked before the wait, while the directory is still the running build's.
  EXPECT_TRUE(veldtest::Exists(dirs[0]));
  logtest::WaitCollectDone(taskId);
}

// One collector fails with room left and one on a full volume. The bundle is finished all the
// same, and both marks must agree in the task's answer, the list and the manifest inside the
// archive.
TEST_F(LeftoversTest, SourcesWhoseCollectorFailedOrRanOutOfRoomAreMarked) {
  // Replaces the 16 MB log from the set-up with a small file, as room on the volume is what this
  // test controls.
  systemCollector_.Update(logtest::WritesFile("messages"));
  // "Broken" fails with room to spare; App's collector fills the volume to
  // 5 MB of free room and fails as a collector that met a full disk does.
  InstallStandin("/opt/Broken/collect", logtest::WritesFile("broken.log", 1));
  InstallPackage("Broken", {{"log_collector", "/opt/Broken/collect"}});
  veldtest::StandinSpec filling = logtest::WritesFile("app.log", 1);
  // df -m prints the free room in MB and tail drops its heading. With 200 MB free, dd writes 195
  // and leaves 5.
  filling.script +=
      "; free=$(df -m --output=avail /volume1 | tail -1); "
      "dd if=/dev/zero of=/volume1/filler bs=1M count=$((free - 5)) 2>/dev/null";
  InstallStandin(logtest::kAppCollector, filling);
  Json::Value params = Masked();
  params["app_list"].append("Broken");
  params["app_list"].append("App");
  Json::Value answer = logtest::WaitCollectDone(logtest::StartCollect(params));
  ASSERT_TRUE(answer["data"]["finished"].asBool()) << answer << Log().Dump();
  const Json::Value marks = veldtest::ParseJson(R"({"Broken": "failed", "App": "cut"})");
  EXPECT_EQ(marks, answer["data"]["masked"]["incomplete_sources"]) << "the manifest says so";
  Json::Value list = List();
  ASSERT_EQ(1u, list["data"]["bundles"].size()) << list;
  EXPECT_EQ(marks, list["data"]["bundles"][0]["incomplete_sources"]);
  const std::string path = answer["data"]["path"].asString();
  EXPECT_EQ(marks, veldtest::ParseJson(
                       logtest::ZipEntryText(path, "manifest.json"))["incomplete_sources"]);

  // A bundle whose collectors all did their work says so too.
  veldtest::RemoveAll("/volume1/filler");
  InstallStandin(logtest::kAppCollector, logtest::WritesFile("app.log"));
  Json::Value plain(Json::objectValue);
  plain["app_list"].append("App");
  std::string clean =
      logtest::WaitCollectDone(logtest::StartCollect(plain))["data"]["path"].asString();
  for (const Json::Value& bundle : List()["data"]["bundles"]) {
    if (bundle["path"].asString() == clean) {
      // An empty object, not null: the bundle states that no source is incomplete, which differs
      // from having no information.
      EXPECT_EQ(Json::Value(Json::objectValue), bundle["incomplete_sources"]);
    }
  }
}

// Three collects compete for two build slots. The refused one must give its reason in the log and
// in its outcome, not just an error code.
TEST_F(LeftoversTest, AThirdCollectAtOnceIsRefusedAndSaysWhy) {
  // Keeps the first builds in their slots until the third collect has asked for one.
  SlowSystemCollector(2);
  std::vector<std::string> tasks;
  for (int i = 0; i < 3; ++i)
    tasks.push_back(logtest::StartCollect(Json::Value(Json::objectValue)));
  std::vector<std::string> refused;
  int finished = 0;
  // Which task loses is not assumed: the answers are counted, and the refused id is kept for the
  // outcome query.
  for (const std::string& task : tasks) {
    Json::Value answer = logtest::WaitCollectDone(task);
    if (answer["data"]["finished"].asBool()) ++finished;
    if (answer["error"]["code"].asInt() == SF_ERR_FAILED) refused.push_back(task);
  }
  EXPECT_EQ(2, finished);
  ASSERT_EQ(1u, refused.size());
  EXPECT_TRUE(Log().HasUnit("main", "2 bundles are being built already: this collect is refused"))
      << Log().Dump();
  // The error code is a general one, so the cause is asked for separately; it names the limit that
  // was reached.
  Json::Value outcome = bundlestest::Call(supportbundles::SupportBundleOutcome,
                                          bundlestest::One("task_id", refused[0]));
  EXPECT_EQ(veldtest::ParseJson(R"({"kind": "busy", "slots": 2})"), outcome["data"]["cause"])
      << outcome;
  // The slots are free again once the builds are done.
  EXPECT_NE("", logtest::FinishedPathOr(logtest::WaitCollectDone(
                    logtest::StartCollect(Json::Value(Json::objectValue)))));
}

TEST_F(LeftoversTest, SlotsThatCannotBeReachedDoNotStopCollects) {
  // A planted slot folder is refused, and the collect goes on without a slot.
  const std::string slots = supportform::logs::kBuildSlotDir;
  veldtest::RemoveAll(slots);
  veldtest::MakeDirs("/tmp/elsewhere");
  // The target exists and could be used, so a collect that followed the link would succeed in
  // taking a slot there. The check for build-slot.0 below would reveal that.
  ASSERT_EQ(0, symlink("/tmp/elsewhere", slots.c_str()));
  systemCollector_.Update(logtest::WritesFile("messages"));
  Json::Value answer =
      logtest::WaitCollectDone(logtest::StartCollect(Json::Value(Json::objectValue)));
  EXPECT_NE("", logtest::FinishedPathOr(answer)) << answer << Log().Dump();
  EXPECT_TRUE(logtest::LogContains("building without a slot")) << Log().Dump();
  EXPECT_FALSE(veldtest::Exists("/tmp/elsewhere/build-slot.0"));
  // Clears the path again so that later collects do not meet the link.
  veldtest::RemoveAll(slots);
}

}  // namespace
