// The bundle API in-process against real collect tasks: list, delete and
// cancel, the refusals that leave everything in place, and a cancel in the
// zip step and in the performance step checked against the process table.
#include <sys/stat.h>
#include <unistd.h>

#include "bundles_test_support.h"

namespace {

using bundlestest::Call;
using bundlestest::List;
using bundlestest::LiveProcessesMentioning;
using bundlestest::One;
using logtest::WritesFile;
using supportbundles::SupportBundleCancel;
using supportbundles::SupportBundleDelete;
using supportbundles::SupportBundleList;
using supportbundles::SupportBundleManifest;
using supportform::logs::kZipProgram;
using supportform::perf::kBlockdevProgram;
using supportform::perf::kDdProgram;
using supportform::perf::kHdparmProgram;

// The array is set before the loop so that an empty list is sent as "app_list": [] instead of a
// request without the member. AppList({"App"}) gives {"app_list": ["App"]}.
Json::Value AppList(std::initializer_list<const char*> ids) {
  Json::Value params(Json::objectValue);
  params["app_list"] = Json::Value(Json::arrayValue);
  for (const char* id : ids) params["app_list"].append(id);
  return params;
}

// Polls `done` on the list for 20 s at most; the last list.
template <typename Done>
Json::Value WaitList(Done done) {
  // Declared outside the loop so that the last answer survives a timeout and can be printed and
  // returned.
  Json::Value list;
  for (int i = 0; i < 2000; ++i) {
    list = List();
    if (done(list)) return list;
    usleep(10000);
  }
  // A timeout is recorded as a failure but does not end the test: the caller goes on with a list
  // that does not meet its condition, and its own checks then show which part was missing.
  ADD_FAILURE() << "list never reached the wanted state: " << list;
  return list;
}

class BundlesTest : public logtest::CollectorsTest {
 protected:
  // A finished collect of App; its archive path.
  std::string Collected() {
    // Starts a collect and polls it to its end; the final answer carries the path. An answer
    // without one yields an empty string, so a failed collect shows up in the caller's checks
    // rather than here.
    std::string taskId = logtest::StartCollect(AppList({"App"}));
    return logtest::WaitCollectDone(taskId)["data"]["path"].asString();
  }
};

// Follows one collect through both halves of the list: first as a running entry with its progress,
// then, once it has ended, as a bundle whose fields are compared with the file and its sidecars on
// disk.
TEST_F(BundlesTest, ListShowsRunningTasksThenTheirArchives) {
  // The slow collector holds the task in the system log step for long enough that a list polled
  // every 10 ms sees it there.
  SlowSystemCollector(1.5);
  std::string taskId = logtest::StartCollect(AppList({"App", "performance-not-asked"}));
  // Waiting for the entry alone would not be enough: the checks below read the step out of its
  // progress, so that has to be an object too.
  Json::Value running = WaitList([](const Json::Value& l) {
    return l["data"]["running"].size() == 1 && l["data"]["running"][0]["progress"].isObject();
  });
  const Json::Value& task = running["data"]["running"][0];
  EXPECT_EQ(taskId, task["task_id"].asString());
  EXPECT_EQ(veldtest::ParseJson(R"(["App", "performance-not-asked"])"), task["sources"]);
  EXPECT_EQ("system_logs", task["progress"]["step"].asString());
  // Compared with a JSON false because asBool() would also turn a missing member into false.
  EXPECT_EQ(Json::Value(false), task["masked"]) << task;
  EXPECT_NEAR(static_cast<double>(time(nullptr)), task["started"].asDouble(), 30);
  EXPECT_EQ(0u, running["data"]["bundles"].size()) << "the partial archive is the task's";
  EXPECT_EQ(0u, List(bundlestest::OtherAdmin())["data"]["running"].size())
      << "another user's task is not listed";

  std::string path = logtest::WaitCollectDone(taskId)["data"]["path"].asString();
  // This archive lies in another base folder and has no sidecars, so it must still be listed, with
  // nothing known about its digest, sources or task.
  veldtest::WriteFile("/tmp/@tmp/SupportFormAttach7.zip", "older archive, no sidecars");
  Json::Value list = List();
  ASSERT_TRUE(list["success"].asBool()) << list;
  EXPECT_EQ(0u, list["data"]["running"].size());
  ASSERT_EQ(2u, list["data"]["bundles"].size()) << list;
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  // The order of the two bundles is not assumed. If the older archive comes first, its path
  // differs from the collected one and entry 1 is taken instead.
  Json::Value bundle =
      list["data"]["bundles"][0].isMember("sources") && list["data"]["bundles"][0]["path"] == path
          ? list["data"]["bundles"][0]
          : list["data"]["bundles"][1];
  EXPECT_EQ(path, bundle["path"].asString());
  // Size and time must be those of the file itself, so they are compared with a fresh stat of the
  // archive.
  EXPECT_EQ(static_cast<Json::Int64>(st.st_size), bundle["size"].asInt64());
  EXPECT_EQ(static_cast<Json::Int64>(st.st_mtime), bundle["created"].asInt64());
  // A SHA-256 digest is 64 hex digits; what follows it in the sidecar is cut off before the
  // comparison.
  EXPECT_EQ(veldtest::ReadFile(path + ".sha256").substr(0, 64), bundle["sha256"].asString());
  EXPECT_EQ(veldtest::ParseJson(R"(["App", "performance-not-asked"])"), bundle["sources"]);
  EXPECT_EQ(taskId, bundle["task_id"].asString()) << "a page that missed the end finds it so";
  // Takes whichever entry was not chosen above, so both are checked in either order.
  Json::Value older = list["data"]["bundles"][bundle == list["data"]["bundles"][0] ? 1 : 0];
  EXPECT_EQ("/tmp/@tmp/SupportFormAttach7.zip", older["path"].asString());
  // isNull() accepts a member that is absent as well as one that is null.
  EXPECT_TRUE(older["sha256"].isNull() && older["sources"].isNull() && older["task_id"].isNull())
      << older;
}

TEST_F(BundlesTest, DeleteRemovesTheArchiveAndEverySidecar) {
  std::string path = Collected();
  std::string other = Collected();
  // These two sidecars are planted by hand next to the .sha256 and .sources.json that the collect
  // wrote, so that each suffix checked below had a file to lose.
  veldtest::WriteFile(path + ".manifest.json", "{}");
  veldtest::WriteFile(path + ".mapping.json", "{}");
  veldtest::WriteFile("/tmp/@tmp/SupportFormAttach8.zip", "another archive");
  Json::Value answer = Call(SupportBundleDelete, One("path", path));
  EXPECT_TRUE(answer["success"].asBool()) << answer;
  // The empty suffix stands for the archive itself.
  for (const char* suffix : {"", ".sha256", ".sources.json", ".manifest.json", ".mapping.json"}) {
    EXPECT_FALSE(veldtest::Exists(path + suffix)) << suffix;
  }
  EXPECT_TRUE(veldtest::Exists(other) && veldtest::Exists(other + ".sha256"));
  EXPECT_TRUE(veldtest::Exists("/tmp/@tmp/SupportFormAttach8.zip"));
  // The two left are the second collect's archive and the planted SupportFormAttach8.zip.
  EXPECT_EQ(2u, List()["data"]["bundles"].size());
}

TEST_F(BundlesTest, MaskedBundleIsListedAsSuchAndGivesItsManifest) {
  std::string plain = Collected();
  Json::Value params = AppList({"App"});
  params["mask"] = true;
  std::string masked =
      logtest::WaitCollectDone(logtest::StartCollect(params))["data"]["path"].asString();
  // Keyed by path, so the order of the list does not matter, while a missing or an extra bundle
  // still makes the maps differ.
  std::map<std::string, bool> listed;
  Json::Value list = List();
  for (const Json::Value& bundle : list["data"]["bundles"]) {
    listed[bundle["path"].asString()] = bundle["masked"].asBool();
  }
  EXPECT_EQ((std::map<std::string, bool>{{plain, false}, {masked, true}}), listed);

  Json::Value answer = Call(SupportBundleManifest, One("path", masked));
  ASSERT_TRUE(answer["success"].asBool()) << answer;
  // Both sides are parsed JSON, so spacing and the order of members in the sidecar do not count.
  EXPECT_EQ(veldtest::ParseJson(veldtest::ReadFile(masked + ".manifest.json")), answer["data"]);
  EXPECT_EQ(3u, answer["data"]["files"].size()) << answer;
}

// Sets up files, links and three running tasks, sends requests that must each be refused with an
// exact code, and then checks that the files still exist and both collects still run.
TEST_F(BundlesTest, RefusalsRemoveNothing) {
  std::string path = Collected();
  // The collectors have to outlast all the requests below; a collect that ended by itself would no
  // longer read "running" at the end.
  SlowSystemCollector(30);
  std::string running = logtest::StartCollect(AppList({}));
  VELD::RequestContext other = bundlestest::OtherAdmin();
  std::string theirs = veldtest::CallHandler(SupportFormCollectLog, AppList({}), other)
                           ->response.GetData()["task_id"]
                           .asString();
  // Both collects at work before the refusals, so that the states read
  // after them show what the refusals did (a task reads "started" until
  // its process begins).
  for (const std::string& id : {running, theirs})
    ASSERT_TRUE(bundlestest::WaitTaskState(id, "running"));
  // Two collects run by now, but the default caller's list must show one: the other belongs to
  // admin2.
  WaitList([](const Json::Value& l) { return l["data"]["running"].size() == 1; });
  // Not a collect task: a polling task of another prefix.
  std::string otherPrefix = bundlestest::StartSleepingTask("othertask");

  // Cuts off ".zip", four characters. From /volume1/@tmp/SupportFormAttach123.zip the folder made
  // next is SupportFormAttach123x, which looks like a work directory but does not end in its
  // number.
  std::string work = path.substr(0, path.size() - 4);
  veldtest::MakeDirs(work + "x");
  // The link has a valid archive name in a valid base and leads to a real archive, so it can be
  // refused only for being a link.
  ASSERT_EQ(0, symlink(path.c_str(), "/volume1/@tmp/SupportFormAttach999.zip"));
  // This one lies directly in /tmp, and not in /tmp/@tmp as the next one does.
  ASSERT_EQ(0, symlink("/etc/passwd", "/tmp/SupportFormAttach998.zip"));
  veldtest::MakeDirs("/tmp/@tmp");
  ASSERT_EQ(0, symlink("/etc/hostname", "/tmp/@tmp/SupportFormAttach997.zip"));
  // Names the finished archive itself by a detour through "..": the file is a valid target, and
  // the spelling of the path is what has to be refused.
  std::string dotted = "/volume1/@tmp/../@tmp/" + path.substr(path.rfind('/') + 1);
  std::vector<std::string> kept = {path,          path + ".sha256", path + ".sources.json",
                                   "/etc/passwd", "/etc/hostname",  work + "x"};

  // An empty context is the default caller. The codes separate the reasons: 114 for a missing
  // parameter, 4710 for a path that is refused, 4711 for a task the caller may not cancel, 4714
  // for a bundle without a manifest and 117 for a task id that names no task.
  struct Case {
    const char* name;
    VELD::APIHandler handler;
    Json::Value params;
    VELD::RequestContext context;
    int code;
  } cases[] = {
      {"delete without path", SupportBundleDelete, Json::Value(Json::objectValue), {}, 114},
      {"delete outside the bases", SupportBundleDelete, One("path", "/etc/passwd"), {}, 4710},
      {"delete through a link",
       SupportBundleDelete,
       One("path", "/volume1/@tmp/SupportFormAttach999.zip"),
       {},
       4710},
      {"delete a link out of a base",
       SupportBundleDelete,
       One("path", "/tmp/@tmp/SupportFormAttach997.zip"),
       {},
       4710},
      {"delete a link elsewhere",
       SupportBundleDelete,
       One("path", "/tmp/SupportFormAttach998.zip"),
       {},
       4710},
      {"delete with dots", SupportBundleDelete, One("path", dotted), {}, 4710},
      {"delete a work directory", SupportBundleDelete, One("path", work + "x"), {}, 4710},
      {"delete a sidecar", SupportBundleDelete, One("path", path + ".sha256"), {}, 4710},
      {"manifest without path", SupportBundleManifest, Json::Value(Json::objectValue), {}, 114},
      {"manifest through a link",
       SupportBundleManifest,
       One("path", "/volume1/@tmp/SupportFormAttach999.zip"),
       {},
       4710},
      {"manifest of a bundle not masked", SupportBundleManifest, One("path", path), {}, 4714},
      {"cancel without task id", SupportBundleCancel, Json::Value(Json::objectValue), {}, 114},
      {"cancel another user's task", SupportBundleCancel, One("task_id", theirs), {}, 4711},
      {"cancel a task of another prefix",
       SupportBundleCancel,
       One("task_id", otherPrefix),
       {},
       4711},
      {"cancel an unknown task",
       SupportBundleCancel,
       One("task_id", "supportformcollectlog_0000"),
       {},
       117},
      {"cancel a bad task id",
       SupportBundleCancel,
       One("task_id", "supportformcollectlog_/.."),
       {},
       117},
  };
  // The exact code is checked besides the failure, so a request refused for some other reason does
  // not pass.
  for (const Case& c : cases) {
    Json::Value answer = Call(c.handler, c.params, c.context);
    EXPECT_FALSE(answer["success"].asBool()) << c.name << ": " << answer;
    EXPECT_EQ(c.code, answer["error"]["code"].asInt()) << c.name << ": " << answer;
  }
  // Besides the archive and its sidecars this covers the targets of the planted links, which a
  // delete that followed a link would have removed.
  for (const std::string& file : kept) EXPECT_TRUE(veldtest::Exists(file)) << file;
  // A cancel that answered with an error but stopped the task all the same would show here as
  // another state.
  for (const std::string& id : {running, theirs}) {
    Json::Value record;
    EXPECT_TRUE(VELD::APIPolling().Status(id, record)) << id;
    EXPECT_EQ("running", record["state"].asString()) << id;
  }
  // Stopped through the polling service directly, because the cancel handler has just been shown
  // to refuse two of these three tasks to the default caller. Otherwise the sleepers would run on
  // into later tests.
  VELD::APIPolling().Stop(theirs, true);
  VELD::APIPolling().Stop(running, true);
  VELD::APIPolling().Stop(otherPrefix, true);
}

// Each round brings a collect into a chosen step with a program that will not end by itself,
// cancels it, and then looks for anything left in the task record, the folder, the process table,
// the list and the disk's read-ahead setting.
TEST_F(BundlesTest, CancelInTheZipStepAndInThePerformanceStep) {
  const char kRealZip[] = "/root/real-zip";
  ASSERT_EQ(0, veldtest::RunProgram({"/bin/cp", "--remove-destination", kZipProgram, kRealZip}));
  // A zip that has begun its archive and goes on for a long time.
  veldtest::WriteFile("/root/slow-zip",
                      "#!/bin/sh\nfor dst; do case \"$dst\" in *.zip) break;; esac; done\n"
                      "printf partial > \"$dst\"\nsleep 37\n",
                      0755);
  // A null source selects the zip rounds, which collect App; a named source selects the
  // performance rounds and needs a disk.
  struct Case {
    const char* name;
    const char* step;
    const char* source;
    const char* program;  // what must not be left running
    int unknownSources;   // names of no package asked for besides
    const char* disk;     // the performance step's device
  } cases[] = {
      {"zip step", "compressing", nullptr, kZipProgram, 0, nullptr},
      {"performance step", "performance", "performance", kDdProgram, 0, "/dev/sda"},
      // Stopped at a trial read-ahead: the disk gets its own value back.
      {"read-ahead sweep", "performance", "performance", kDdProgram, 0, "/dev/md2"},
      // A request may name any number of sources; more than a MiB of them
      // must not hide the task's archive from cancel.
      {"zip step, long source list", "compressing", nullptr, kZipProgram, 60000, nullptr},
  };
  const std::string readaheadState = "/tmp/readahead-state";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    // Both are declared outside the branches so that they last beyond them: the slow zip stays
    // mounted for the whole round, while the tables are dropped early by hand.
    std::unique_ptr<logtest::BindMount> zip;
    std::unique_ptr<logtest::ProcTables> tables;
    if (c.source == nullptr) {
      zip.reset(new logtest::BindMount("/root/slow-zip", kZipProgram));
    } else {
      // Adding 5 skips "/dev/", so "/dev/md2" puts a partition row for md2 in the table and leaves
      // it as the one disk there.
      tables.reset(new logtest::ProcTables(
          std::string("major minor  #blocks  name\n\n   8  0  100 ") + (c.disk + 5) + "\n",
          "Personalities : \nunused devices: <none>\n"));
      veldtest::StandinSpec slow;
      slow.sleepSeconds = 37;
      InstallStandin(kHdparmProgram);
      veldtest::StandinSpec blockdev;
      blockdev.script = logtest::RecordingBlockdevScript(readaheadState);
      veldtest::RemoveAll(readaheadState);
      // The value the disk has before the sweep, and so the one that must be back after the
      // cancel.
      veldtest::WriteFile(readaheadState + "/md2", "384\n");
      InstallStandin(kBlockdevProgram, blockdev);
      InstallStandin(kDdProgram, slow);
    }
    Json::Value params = c.source ? AppList({c.source}) : AppList({"App"});
    // Each name is 16 characters and a six-digit number from 100000 to 159999. 60000 names of 22
    // bytes make 1,320,000 bytes, above the 1,048,576 of a MiB even before quotes and commas.
    for (int i = 0; i < c.unknownSources; ++i) {
      params["app_list"].append("no-such-package-" + std::to_string(100000 + i));
    }
    std::string taskId = logtest::StartCollect(params);
    // The cancel must hit the step under test, so the round goes on only once the list reports
    // that step.
    Json::Value list = WaitList([&c](const Json::Value& l) {
      return l["data"]["running"].size() == 1 &&
             l["data"]["running"][0]["progress"]["step"].asString() == c.step;
    });
    if (c.source != nullptr) {
      EXPECT_EQ(c.disk, list["data"]["running"][0]["progress"]["disk"].asString());
    }
    // The walk has its table open; the kernel's /proc is needed again to
    // see the processes.
    tables.reset();
    usleep(300000);  // the step's program is under way
    // Without this check, an empty process list after the cancel would prove nothing.
    std::vector<std::string> before = LiveProcessesMentioning(c.program);
    EXPECT_FALSE(before.empty()) << "the step's program runs";
    Json::Value answer = Call(SupportBundleCancel, One("task_id", taskId));
    EXPECT_TRUE(answer["success"].asBool()) << answer;

    Json::Value record;
    // Read straight after the answer, without polling: the cancel has to be complete by the time
    // it reports success.
    ASSERT_TRUE(VELD::APIPolling().Status(taskId, record));
    EXPECT_EQ("stopped", record["state"].asString());
    EXPECT_EQ(veldtest::ParseJson(R"({"finished": false, "progress": {"step": "stopped"}})"),
              logtest::CollectStatus(taskId)["data"])
        << "Log status tells a follower that it will not finish";
    // With -mindepth 1 find leaves out the folder itself, so empty output means an empty folder.
    std::string left;
    veldtest::RunProgram({"/usr/bin/find", "/volume1/@tmp", "-mindepth", "1"}, &left);
    EXPECT_EQ("", left) << "work directory, partial archive and sidecars gone";
    // Three searches, since each can miss what another finds: the step's program, a sleep that
    // outlived its parent, and any process with the collect's folder on its command line.
    EXPECT_EQ((std::vector<std::string>{}), LiveProcessesMentioning(c.program));
    EXPECT_EQ((std::vector<std::string>{}), LiveProcessesMentioning("sleep 37"));
    EXPECT_EQ((std::vector<std::string>{}), LiveProcessesMentioning("/volume1/@tmp"));
    Json::Value after = List();
    EXPECT_EQ(0u, after["data"]["running"].size() + after["data"]["bundles"].size()) << after;
    // On /dev/md2 this shows that the trial value was undone; on /dev/sda it shows that the other
    // disk's setting was left alone.
    if (c.source != nullptr) {
      EXPECT_EQ("384\n", veldtest::ReadFile(readaheadState + "/md2"))
          << "the disk's own read-ahead";
    }
  }
}

}  // namespace
