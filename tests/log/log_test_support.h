// Small helpers and the collector fixture shared by the log and performance
// tests. A test that uses many of them runs in namespace logtest.
#ifndef LOG_TEST_SUPPORT_H_
#define LOG_TEST_SUPPORT_H_

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "PerformanceDiagnose/perf_names.h"
#include "harness.h"
#include "log/archives/log_names.h"
#include "module/SupportForm.h"

namespace logtest {

// The collectors a debug bundle runs: the system's, the package whitelist
// one, and the collector of the test package "App".
using supportform::logs::kPackageWhitelistCollector;
using supportform::logs::kSystemLogCollector;
inline constexpr char kAppCollector[] = "/opt/App/bin/collect";

// A collector stand-in that writes NAME into the directory it is given as
// its last argument.
inline veldtest::StandinSpec WritesFile(const std::string& name, int exitStatus = 0) {
  veldtest::StandinSpec spec;
  spec.script = "for d; do :; done; mkdir -p \"$d\" && echo collected > \"$d/" + name + "\"";
  spec.exitStatus = exitStatus;
  return spec;
}

// A system collector stand-in that writes its log and then fills the file
// system of its directory to the last byte, as a device whose logs outgrow
// the disk does: zip then finds no room for the archive.
inline veldtest::StandinSpec FillsTheDisk() {
  veldtest::StandinSpec spec;
  spec.script =
      "for d; do :; done; mkdir -p \"$d\" && echo collected > \"$d/messages\"; "
      "cat /dev/zero > \"$d/filler\" 2>/dev/null; true";
  return spec;
}

// Bytes available on the file system that holds `path` (0 when unknown).
inline unsigned long long AvailableBytes(const std::string& path) {
  struct statfs fs;
  if (statfs(path.c_str(), &fs) != 0) return 0;
  return static_cast<unsigned long long>(fs.f_bavail) * fs.f_bsize;
}

// A device with volume 1 mounted, the three collectors installed (each
// writing one file) and package "App" naming its collector and whitelist.
class CollectorsTest : public veldtest::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    MountVolume(1, 64ULL * 1024 * 1024);
    systemCollector_ = InstallStandin(kSystemLogCollector, WritesFile("messages"));
    InstallStandin(kPackageWhitelistCollector, WritesFile("whitelisted.log"));
    InstallStandin(kAppCollector, WritesFile("app.log"));
    InstallPackage("App", {{"log_collector", kAppCollector}, {"log_whitelist", "app-logs"}});
  }
  // Starts a table case from a fresh device.
  void Restart() {
    TearDown();
    SetUp();
  }
  // The system collector takes `seconds` before it writes its file.
  void SlowSystemCollector(double seconds) {
    veldtest::StandinSpec slow = WritesFile("messages");
    slow.sleepSeconds = seconds;
    systemCollector_.Update(slow);
  }

  veldtest::Standin systemCollector_;
};

// Log collect started in-process, as the host calls it; its task id.
inline std::string StartCollect(const Json::Value& params) {
  auto r = veldtest::CallHandler(SupportFormCollectLog, params);
  EXPECT_TRUE(r->response.IsSuccess()) << r->answer.toStyledString();
  return r->response.GetData()["task_id"].asString();
}
// Log status's answer for a task.
inline Json::Value CollectStatus(const std::string& taskId) {
  Json::Value params(Json::objectValue);
  params["task_id"] = taskId;
  return veldtest::CallHandler(SupportFormCollectLogStatus, params)->answer;
}
// Polls status until the task is finished or failed, calling `seen` with
// every answer on the way; the last answer (null after 30 s).
template <typename Seen>
Json::Value WaitCollectDone(const std::string& taskId, Seen seen) {
  for (int i = 0; i < 3000; ++i) {
    Json::Value answer = CollectStatus(taskId);
    seen(answer);
    if (!answer["success"].asBool() || answer["data"]["finished"].asBool()) return answer;
    usleep(10000);
  }
  ADD_FAILURE() << "task " << taskId << " did not end";
  return Json::Value();
}
inline Json::Value WaitCollectDone(const std::string& taskId) {
  return WaitCollectDone(taskId, [](const Json::Value&) {});
}

// The archive path of a finished answer; "" when it did not finish.
inline std::string FinishedPathOr(const Json::Value& answer) {
  return answer["data"]["finished"].asBool() ? answer["data"]["path"].asString() : "";
}

// The file entries (directories left out) of a zip archive, sorted, as
// Debian's unzip lists them.
inline std::vector<std::string> ZipFileEntries(const std::string& archive) {
  std::string out;
  int status = veldtest::RunProgram({"/usr/bin/unzip", "-Z1", archive}, &out);
  EXPECT_EQ(0, status) << "unzip -Z1 " << archive;
  std::vector<std::string> entries;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() != '/') entries.push_back(line);
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

// One entry's contents, through unzip -p.
inline std::string ZipEntryText(const std::string& archive, const std::string& entry) {
  std::string out;
  veldtest::RunProgram({"/usr/bin/unzip", "-p", archive, entry}, &out);
  return out;
}

// True when some captured syslog text contains `part`.
inline bool LogContains(const std::string& part) {
  for (const std::string& text : veldtest::Syslog().Texts()) {
    if (text.find(part) != std::string::npos) return true;
  }
  return false;
}

// A /sbin/blockdev script keeping each device's read-ahead in a file of
// `stateDir` named like the device: --getra DEV prints it (default 256),
// --setra VALUE DEV stores it. The files FAIL_SETRA_<value> and
// STORE_<value> (content: what to store instead) there inject faults.
inline std::string RecordingBlockdevScript(const std::string& stateDir) {
  return "s=" + veldtest::ShellQuote(stateDir) +
         "\n"
         "case \"$1\" in\n"
         "  --getra) cat \"$s/$(basename \"$2\")\" 2>/dev/null || echo 256 ;;\n"
         "  --setra)\n"
         "    [ -e \"$s/FAIL_SETRA_$2\" ] && exit 1\n"
         "    v=\"$2\"; [ -e \"$s/STORE_$2\" ] && v=$(cat \"$s/STORE_$2\")\n"
         "    echo \"$v\" > \"$s/$(basename \"$3\")\" ;;\n"
         "esac\n";
}

// A file bind-mounted over `target` (the test runs as root in the sandbox's
// own mount namespace) for the length of the scope.
class BindMount {
 public:
  BindMount(const std::string& source, const std::string& target) : target_(target) {
    mounted_ = mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
    EXPECT_TRUE(mounted_) << "bind " << source << " over " << target;
  }
  ~BindMount() {
    if (mounted_) umount2(target_.c_str(), MNT_DETACH);
  }
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;

 private:
  std::string target_;
  bool mounted_ = false;
};

// Device tables at /proc/partitions and /proc/mdstat for the length of the
// scope. The test program's sandbox shows its device's copies there
// (tests/devices/proc-tables, whatever the kernel has), as plain files, so
// they are rewritten here and their previous text put back at the end.
class ProcTables {
 public:
  ProcTables(const std::string& partitions, const std::string& mdstat) {
    for (const auto& table :
         {std::make_pair(kPartitions, partitions), std::make_pair(kMdstat, mdstat)}) {
      saved_.emplace_back(table.first, veldtest::ReadFile(table.first));
      veldtest::WriteFile(table.first, table.second);
      EXPECT_EQ(table.second, veldtest::ReadFile(table.first))
          << table.first << ": the sandbox must show the device's proc tables";
    }
  }
  ~ProcTables() { Release(); }
  // Puts the previous tables back before the scope ends.
  void Release() {
    for (const auto& table : saved_) veldtest::WriteFile(table.first, table.second);
    saved_.clear();
  }
  ProcTables(const ProcTables&) = delete;
  ProcTables& operator=(const ProcTables&) = delete;

 private:
  static constexpr const char* kPartitions = supportform::perf::kPartitionsPath;
  static constexpr const char* kMdstat = supportform::perf::kMdstatPath;
  std::vector<std::pair<std::string, std::string>> saved_;
};

}  // namespace logtest

#endif  // LOG_TEST_SUPPORT_H_
