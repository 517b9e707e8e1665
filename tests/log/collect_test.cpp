// Log collect / status / polling through the real polling service: each
// task runs PrepareLogFile in a process of its own.
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "log/bundle.h"
#include "log_test_support.h"
#include "module/SupportForm.h"

namespace logtest {
namespace {

using supportform::logs::kZipProgram;
using supportform::perf::kBlockdevProgram;
using supportform::perf::kDdProgram;
using supportform::perf::kHdparmProgram;
typedef std::vector<std::string> Entries;

using veldtest::Glob;

class CollectTest : public logtest::CollectorsTest {
 protected:
  void SetUp() override {
    CollectorsTest::SetUp();
    InstallPackage("OnlyList", {{"log_whitelist", "list"}});
    // The performance programs and a small device table.
    veldtest::StandinSpec hdparm;
    hdparm.out = " Model=TESTDISK, FwRev=1\n";
    InstallStandin(kHdparmProgram, hdparm);
    blockdev_ = InstallStandin(kBlockdevProgram);
    dd_ = InstallStandin(kDdProgram);
  }

  static std::string StartCollect(const Json::Value& params) {
    return logtest::StartCollect(params);
  }
  static Json::Value Status(const std::string& taskId) { return logtest::CollectStatus(taskId); }
  // The first answer that is finished or an error (null after the timeout).
  static Json::Value WaitDone(const std::string& taskId) {
    return logtest::WaitCollectDone(taskId);
  }
  // These are EXPECTs because gtest's ASSERT macros need a function that returns void. A failed or
  // timed-out answer is therefore reported here, and the caller goes on with an empty path.
  static std::string FinishedPath(const Json::Value& answer) {
    EXPECT_TRUE(answer["success"].asBool()) << answer.toStyledString() << Log().Dump();
    EXPECT_TRUE(answer["data"]["finished"].asBool()) << answer.toStyledString();
    return answer["data"]["path"].asString();
  }

  // Kept as members because tests read the recorded calls of both programs and switch blockdev to
  // a failing one while a test runs.
  veldtest::Standin blockdev_, dd_;
};

Json::Value AppList(const Json::Value& list) {
  Json::Value params(Json::objectValue);
  params["app_list"] = list;
  return params;
}

TEST_F(CollectTest, CollectThenStatusGivesArchiveAndStopsTask) {
  // One second of work gives the first status query below time to meet the task still running.
  SlowSystemCollector(1);
  Json::Value list(Json::arrayValue);
  list.append("App");
  list.append("OnlyList");
  std::string taskId = StartCollect(AppList(list));
  ASSERT_FALSE(taskId.empty());

  Json::Value running = Status(taskId);
  EXPECT_TRUE(running["success"].asBool());
  running["data"].removeMember("progress");  // the step it is at, once it has one
  EXPECT_EQ(veldtest::ParseJson(R"({"finished": false})"), running["data"]);

  std::string path = FinishedPath(WaitDone(taskId));
  EXPECT_TRUE(veldtest::RegexMatch(path, "/volume1/@tmp/SupportFormAttach[0-9]+\\.zip")) << path;
  // App has both a collector and a whitelist, so it gives two files; OnlyList gives just the
  // whitelisted one. The system logs under txo come without being asked for.
  EXPECT_EQ(
      (Entries{"App/app.log", "App/whitelisted.log", "OnlyList/whitelisted.log", "txo/messages"}),
      ZipFileEntries(path));
  // Dropping the four characters of ".zip" gives the work directory: SupportFormAttach42.zip was
  // packed from SupportFormAttach42.
  EXPECT_FALSE(veldtest::Exists(path.substr(0, path.size() - 4))) << "work directory removed";

  // The finished status stopped the task: the service no longer has it.
  Log().Clear();
  Json::Value after = Status(taskId);
  EXPECT_FALSE(after["success"].asBool());
  EXPECT_EQ(SF_ERR_INTERNAL, after["error"]["code"].asInt());
  EXPECT_TRUE(Log().HasUnit("main", "Internal error task_id=" + taskId)) << Log().Dump();
  EXPECT_TRUE(veldtest::Exists(path)) << "the archive stays for download";
}

TEST_F(CollectTest, PerformanceSourceAddsTheReports) {
  logtest::ProcTables tables("major minor  #blocks  name\n\n   8  0  100 sda\n",
                             "Personalities : \nunused devices: <none>\n");
  // The package after "performance" holds the task until the device tables
  // are gone again, so zip runs with the kernel's own /proc.
  veldtest::StandinSpec gate;
  // The script reports that it was reached, then waits at most 200 x 0.05 s = 10 s. The limit lets
  // the task end even if the test stops before it opens the gate.
  gate.script =
      "touch /root/gate-reached; i=0; while [ ! -e /root/gate-open ] && [ $i -lt 200 ]; do "
      "sleep 0.05; i=$((i+1)); done";
  InstallStandin("/opt/Gate/collect", gate);
  InstallPackage("Gate", {{"log_collector", "/opt/Gate/collect"}});
  // Marker files of an earlier run would break the handshake: an old gate-open would let the
  // package through at once, and an old gate-reached would end the wait below too soon.
  veldtest::RemoveAll("/root/gate-reached");
  veldtest::RemoveAll("/root/gate-open");
  Json::Value list(Json::arrayValue);
  // The order in the list matters: the gate is reached after the performance reports have been
  // written. Gate itself writes no file, so it has no entry in the archive.
  list.append("performance");
  list.append("Gate");
  std::string taskId = StartCollect(AppList(list));
  for (int i = 0; i < 200 && !veldtest::Exists("/root/gate-reached"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The tables are released first and the gate opened second. The other way round, zip could start
  // while the replaced tables are still in place.
  tables.Release();
  veldtest::WriteFile("/root/gate-open", "");

  std::string path = FinishedPath(WaitDone(taskId));
  EXPECT_EQ(
      (Entries{"performance/disk_performance.log", "performance/readahead.log", "txo/messages"}),
      ZipFileEntries(path));
  EXPECT_NE(std::string::npos,
            logtest::ZipEntryText(path, "performance/disk_performance.log").find("/dev/sda:\n"));
  EXPECT_EQ(2u, dd_.Calls().size()) << "one disk, two timed reads";
}

TEST_F(CollectTest, FailedTaskAnswers4700OnEveryQuery) {
  // The base directory is a link to a directory that does not exist. The task has to fail on it
  // rather than create the link's target, which the last check confirms.
  ASSERT_EQ(0, symlink("/volume1/victim", "/volume1/@tmp"));
  std::string taskId = StartCollect(AppList(Json::Value(Json::arrayValue)));
  Json::Value first = WaitDone(taskId);
  // The first round looks at the answer that ended the wait, the other two ask again. A finished
  // task is gone after its answer, but a failed one keeps giving the same error.
  for (int i = 0; i < 3; ++i) {
    Json::Value answer = i == 0 ? first : Status(taskId);
    EXPECT_FALSE(answer["success"].asBool()) << i;
    EXPECT_EQ(SF_ERR_FAILED, answer["error"]["code"].asInt()) << i;
  }
  EXPECT_TRUE(Log().HasUnit("main", "fail to VELDFSMkdirP for log")) << Log().Dump();
  EXPECT_FALSE(veldtest::Exists("/volume1/victim"));
}

TEST_F(CollectTest, FailedTaskKeepsItsWorkDirectoryUnlessSpaceRanOut) {
  // A failed step leaves the collected logs for inspection. Only a failure
  // for lack of space removes them, saying so: kept, they would keep the
  // disk full.
  veldtest::WriteFile("/root/failing-zip", "#!/bin/sh\nexit 15\n", 0755);
  enum Fault { kZipFails, kDiskFull, kPerformanceFails };
  struct Case {
    Fault fault;
    const char* message;  // after "main:<line> "
    bool kept;
  } cases[] = {
      {kZipFails, "failed to compress archive", true},
      {kDiskFull, "failed to compress archive", false},
      {kPerformanceFails, "Failed to get performance log", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    // Each row starts from a fresh device, so the free space measured next and the globs further
    // down see nothing of the previous row.
    Restart();
    const unsigned long long before = logtest::AvailableBytes("/volume1");
    // Both pointers belong to one round. Whatever a row replaced is given up at its end, before
    // the next Restart.
    std::unique_ptr<logtest::BindMount> zip;
    std::unique_ptr<logtest::ProcTables> tables;
    Json::Value list(Json::arrayValue);
    if (c.fault == kZipFails) zip.reset(new logtest::BindMount("/root/failing-zip", kZipProgram));
    if (c.fault == kDiskFull) systemCollector_.Update(logtest::FillsTheDisk());
    if (c.fault == kPerformanceFails) {
      // An md device in the table, together with a blockdev that exits with 1, makes the
      // performance step fail before anything is compressed.
      tables.reset(new logtest::ProcTables("major minor  #blocks  name\n\n   9  2  100 md2\n",
                                           "Personalities : \nunused devices: <none>\n"));
      veldtest::StandinSpec failing;
      failing.exitStatus = 1;
      blockdev_.Update(failing);
      list.append("performance");
    }
    Json::Value answer = WaitDone(StartCollect(AppList(list)));
    EXPECT_EQ(SF_ERR_FAILED, answer["error"]["code"].asInt()) << answer.toStyledString();
    EXPECT_TRUE(Log().HasUnit("main", c.message)) << Log().Dump();
    // The pattern ends in a digit, so it matches the work directory SupportFormAttach42 but
    // neither SupportFormAttach42.zip nor the .json file beside it. The second pattern matches
    // archives by their ending.
    std::vector<std::string> workDirs = Glob("/volume1/@tmp/SupportFormAttach*[0-9]");
    std::vector<std::string> archives = Glob("/volume1/@tmp/SupportFormAttach*.zip");
    EXPECT_EQ(std::vector<std::string>(), archives) << "no partial archive";
    if (c.kept) {
      // This has to be an ASSERT, since the checks after it use the first element and an empty
      // vector has none.
      ASSERT_EQ(1u, workDirs.size());
      EXPECT_TRUE(veldtest::Exists(workDirs[0] + "/txo/messages"));
      EXPECT_TRUE(veldtest::Exists(workDirs[0] + ".zip.sources.json")) << "names the task";
      EXPECT_FALSE(LogContains("lack of space")) << Log().Dump();
    } else {
      // The wider pattern also covers files beside the archive, such as .zip.sources.json. When
      // space ran out, none of them may remain.
      EXPECT_EQ(std::vector<std::string>(), Glob("/volume1/@tmp/SupportFormAttach*"));
      EXPECT_TRUE(LogContains(": the bundle failed for lack of space on /volume1/@tmp"))
          << Log().Dump();
      // An exact match with the figure taken before the task shows that everything it wrote was
      // released, whatever its name.
      EXPECT_EQ(before, logtest::AvailableBytes("/volume1"));
    }
  }
}

// A response that takes every answer, as a polling task's does.
class TaskAnswers : public VELD::APIResponse {
 protected:
  bool AllowsReanswer() const override { return true; }
};

TEST_F(CollectTest, AnOlderArchiveIsTouchedOnlyByTheZipThatReplacesIt) {
  // The task's archive name carries its process id, which comes again: here
  // the build runs in this process, so its name is known beforehand.
  const std::string archive = "/volume1/@tmp/SupportFormAttach" + std::to_string(getpid()) + ".zip";
  // The same failure as in the performance row above: the md2 table and a failing blockdev stop
  // the first build before zip is started.
  logtest::ProcTables tables("major minor  #blocks  name\n\n   9  2  100 md2\n",
                             "Personalities : \nunused devices: <none>\n");
  veldtest::StandinSpec failing;
  failing.exitStatus = 1;
  blockdev_.Update(failing);
  veldtest::MakeDirs("/volume1/@tmp", 0700);
  veldtest::WriteFile(archive, "older bundle");
  veldtest::WriteFile(archive + ".sha256", "older digest");
  // Kept as parsed JSON so that the comparison after the failed build depends on the content, not
  // on how the file is laid out.
  const Json::Value olderSources =
      veldtest::ParseJson(R"({"sources": ["App"], "task_id": "supportformcollectlog_older"})");
  veldtest::WriteFile(archive + ".sources.json", olderSources.toStyledString());
  Json::Value list(Json::arrayValue);
  list.append("performance");
  VELD::APIRequest request(AppList(list), VELD::RequestContext());
  TaskAnswers response;
  // Called directly, without the polling service, so the build takes this process's id and meets
  // the files planted above.
  PrepareLogFile(&request, &response, nullptr);
  EXPECT_EQ(SF_ERR_FAILED, response.GetErrorCode());
  EXPECT_EQ("older bundle", veldtest::ReadFile(archive)) << "failed before zip: untouched";
  EXPECT_EQ("older digest", veldtest::ReadFile(archive + ".sha256"));
  EXPECT_EQ(olderSources, veldtest::ParseJson(veldtest::ReadFile(archive + ".sources.json")))
      << "its sidecar is its own again";

  // The failed build's logs stay; the next build of this process id starts
  // afresh rather than pack them in.
  const std::string workDir = archive.substr(0, archive.size() - 4);
  veldtest::WriteFile(workDir + "/stale.log", "of the failed build");
  tables.Release();
  // The default spec takes the failing exit status back, so the same request can now get past the
  // performance step.
  blockdev_.Update(veldtest::StandinSpec());
  // The second build needs a response of its own, because the first one already holds the error.
  TaskAnswers replaced;
  PrepareLogFile(&request, &replaced, nullptr);
  EXPECT_TRUE(replaced.ToJson()["data"]["finished"].asBool()) << replaced.ToJson() << Log().Dump();
  // A zip file begins with "PK", so this shows that the planted text was replaced by a real
  // archive and not kept in front of it.
  EXPECT_EQ("PK", veldtest::ReadFile(archive).substr(0, 2));
  EXPECT_NE("older digest", veldtest::ReadFile(archive + ".sha256"));
  std::vector<std::string> entries = ZipFileEntries(archive);
  // Had the old work directory been reused, the planted file would be an entry at the top level of
  // the archive.
  EXPECT_EQ(entries.end(), std::find(entries.begin(), entries.end(), "stale.log"));
  EXPECT_TRUE(
      LogContains("removed " + workDir + ": left by an earlier build of the same process id"))
      << Log().Dump();
}

TEST_F(CollectTest, StatusWithoutTaskIdOrWithUnknownOne) {
  // A missing id and an empty one are the same error, answered without error data and without a
  // log line.
  for (const char* params : {"{}", R"({"task_id": ""})"}) {
    SCOPED_TRACE(params);
    auto r = veldtest::CallHandler(SupportFormCollectLogStatus, veldtest::ParseJson(params));
    EXPECT_EQ(SF_ERR_NO_TASK_ID, r->response.GetErrorCode());
    EXPECT_TRUE(r->response.GetErrorData().isNull());
  }
  EXPECT_TRUE(Log().Texts().empty()) << Log().Dump();

  const std::string unknown = "supportformcollectlog_nosuchtask";
  VELD::APIPolling service;
  Json::Value record;
  // The service is asked directly first, to learn which error it gives for this id. The handler
  // has to pass that same value on as its error data, so no number is fixed here.
  ASSERT_FALSE(service.Status(unknown, record));
  auto r = veldtest::CallHandler(SupportFormCollectLogStatus,
                                 veldtest::ParseJson(R"({"task_id": ")" + unknown + "\"}"));
  EXPECT_EQ(SF_ERR_INTERNAL, r->response.GetErrorCode());
  EXPECT_EQ(Json::Value(service.GetError()), r->response.GetErrorData());
  EXPECT_TRUE(Log().HasUnit("main", "Internal error task_id=" + unknown)) << Log().Dump();
}

TEST_F(CollectTest, PollingNeverFinishes) {
  auto r = veldtest::CallHandler(SupportFormPolling, Json::Value(Json::objectValue));
  // The whole answer is compared, so an extra field would fail the test as much as a changed one.
  EXPECT_EQ(veldtest::ParseJson(R"({"success": true, "data": {"finished": false}})"), r->answer);
}

TEST_F(CollectTest, TwoTasksAtOnceBuildSeparateArchives) {
  // Half a second in the system collector makes the two tasks overlap, although they are started
  // one after the other.
  SlowSystemCollector(0.5);
  Json::Value withApp(Json::arrayValue);
  withApp.append("App");
  std::string first = StartCollect(AppList(withApp));
  std::string second = StartCollect(AppList(Json::Value(Json::arrayValue)));
  std::string firstPath = FinishedPath(WaitDone(first));
  std::string secondPath = FinishedPath(WaitDone(second));
  // Different paths alone do not rule out mixed contents. The entry lists do: the second task
  // asked for no package, so nothing of App may appear in its archive.
  EXPECT_NE(firstPath, secondPath);
  EXPECT_EQ((Entries{"App/app.log", "App/whitelisted.log", "txo/messages"}),
            ZipFileEntries(firstPath));
  EXPECT_EQ((Entries{"txo/messages"}), ZipFileEntries(secondPath));
}

TEST_F(CollectTest, BadAppListCollectsSystemLogsOnly) {
  // App is installed and "performance" is a valid source, so these rows fail for their shape and
  // not for naming something unknown: a string or object in place of the list, or the name wrapped
  // inside an element. In the last row "App/../App" would lead to a real package directory if it
  // were used as a path.
  const char* cases[] = {
      R"({})",
      R"({"app_list": "performance"})",
      R"({"app_list": {"0": "App"}})",
      R"({"app_list": [1, null, {"id": "App"}, ["App"], true]})",
      R"({"app_list": ["NoSuchPackage", "../../etc", "App/../App", "../App", ""]})",
  };
  for (const char* params : cases) {
    SCOPED_TRACE(params);
    Restart();
    std::string path = FinishedPath(WaitDone(StartCollect(veldtest::ParseJson(params))));
    EXPECT_EQ((Entries{"txo/messages"}), ZipFileEntries(path));
    // This matters most for the row that gives "performance" as a plain string: it must not be
    // taken for a list of one.
    EXPECT_TRUE(blockdev_.Calls().empty() && dd_.Calls().empty()) << "no performance run";
  }
}

TEST_F(CollectTest, CollectorFailuresDoNotStopTheTask) {
  struct Case {
    const char* name;
    const char* program;
    veldtest::StandinSpec spec;
    std::string messagePart;
  } cases[] = {
      {"system collector fails", kSystemLogCollector, WritesFile("messages", 1),
       std::string("fail to do log collector ") + kSystemLogCollector + " /volume1/@tmp/"},
      {"package collector fails", kAppCollector, WritesFile("app.log", 1),
       std::string("Fail to do log collector ") + kAppCollector + " /volume1/@tmp/"},
      {"whitelist fails", kPackageWhitelistCollector, WritesFile("whitelisted.log", 1),
       std::string("Fail to do log collector ") + kPackageWhitelistCollector +
           " app-logs /volume1/@tmp/"},
      {"system collector never ends", kSystemLogCollector, veldtest::StandinSpec(),
       std::string("fail to do log collector ") + kSystemLogCollector + " /volume1/@tmp/"},
  };
  // The default spec would exit at once, so the row gets its delay here. Sleeping 60 s against the
  // 2 s exec_timeout set below, the collector is cut off, and that has to be logged like any other
  // failure.
  cases[3].spec.sleepSeconds = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    veldtest::WriteFile("/etc/veld/veldsys.conf", "exec_timeout=\"2\"\n");
    InstallStandin(c.program, c.spec);
    Json::Value withApp(Json::arrayValue);
    withApp.append("App");
    std::string path = FinishedPath(WaitDone(StartCollect(AppList(withApp))));
    // What is left in the archive differs from row to row, so it is enough that the task finished
    // and packed something.
    EXPECT_FALSE(ZipFileEntries(path).empty());
    EXPECT_TRUE(LogContains(c.messagePart)) << Log().Dump();
  }
}

TEST_F(CollectTest, MaskedCollectReportsCountsAndKeepsTheMappingBeside) {
  veldtest::StandinSpec logs;
  logs.script =
      "for d; do :; done; mkdir -p \"$d\" && echo 'from 10.0.0.7 and 10.0.0.8, 10.0.0.7' "
      "> \"$d/messages\"";
  systemCollector_.Update(logs);
  Json::Value params(Json::objectValue);
  params["mask"] = true;
  Json::Value answer = WaitDone(StartCollect(params));
  std::string path = FinishedPath(answer);
  const Json::Value& data = answer["data"];
  EXPECT_EQ(veldtest::ParseJson(R"({"ipv4": 3})"), data["masked"]["items"]);
  EXPECT_EQ(veldtest::ParseJson(R"({"ipv4": 2})"), data["masked"]["distinct"]);
  EXPECT_EQ(veldtest::ParseJson(veldtest::ReadFile(path + ".manifest.json")), data["masked"])
      << "the status carries the manifest";
  // The manifest goes into the archive as well as beside it. The mapping stays outside, so it is
  // missing from this list and looked for on disk below.
  EXPECT_EQ((Entries{"manifest.json", "txo/messages"}), ZipFileEntries(path));
  EXPECT_EQ("from ip-0001 and ip-0002, ip-0001\n", logtest::ZipEntryText(path, "txo/messages"));
  EXPECT_TRUE(veldtest::Exists(path + ".manifest.json"));
  EXPECT_TRUE(veldtest::Exists(path + ".mapping.json"));

  // Without the parameter nothing of this appears.
  params["mask"] = false;
  Json::Value plain = WaitDone(StartCollect(params));
  std::string plainPath = FinishedPath(plain);
  EXPECT_FALSE(plain["data"].isMember("masked"));
  EXPECT_EQ((Entries{"txo/messages"}), ZipFileEntries(plainPath));
  EXPECT_FALSE(veldtest::Exists(plainPath + ".manifest.json"));
  EXPECT_FALSE(veldtest::Exists(plainPath + ".mapping.json"));
}

TEST_F(CollectTest, TheMappingHoldsEachItemOnceHoweverOftenItIsMet) {
  // 20 MB of log lines naming the same three addresses.
  veldtest::StandinSpec logs;
  // A line is 39 bytes with its line feed, so 20000000 bytes hold 512820 whole lines and over 1.5
  // million addresses. head cuts the last line after "10.", which is no address and adds no fourth
  // item.
  logs.script =
      "for d; do :; done; mkdir -p \"$d\" && yes 'from 10.0.0.7 to 10.0.0.8 and 10.0.0.9' "
      "| head -c 20000000 > \"$d/messages\"";
  systemCollector_.Update(logs);
  Json::Value params(Json::objectValue);
  params["mask"] = true;
  std::string path = FinishedPath(WaitDone(StartCollect(params)));
  const std::string mapping = veldtest::ReadFile(path + ".mapping.json");
  // Three entries fit easily into 16 KiB, while one entry for each of the 1.5 million occurrences
  // would take megabytes.
  EXPECT_LT(mapping.size(), 16384u) << "one entry per distinct item, not per occurrence";
  EXPECT_EQ(3u, veldtest::ParseJson(mapping)["tokens"].size()) << mapping;
  EXPECT_EQ(veldtest::ParseJson(R"({"ipv4": 3})"),
            veldtest::ParseJson(veldtest::ReadFile(path + ".manifest.json"))["distinct"]);
}

}  // namespace
}  // namespace logtest
