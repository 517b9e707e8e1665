// Small helpers and the collector fixture shared by the log and performance
// tests.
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

#include "SupportForm.h"
#include "harness.h"

namespace logtest {

// The collectors a debug bundle runs: the system's, the package whitelist
// one, and the collector of the test package "App".
inline constexpr char kSystemCollector[] = "/usr/veld/bin/log_collector.sh";
inline constexpr char kWhitelistCollector[] = "/usr/veld/bin/collector_package_whitelist.sh";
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
    systemCollector_ = InstallStandin(kSystemCollector, WritesFile("messages"));
    InstallStandin(kWhitelistCollector, WritesFile("whitelisted.log"));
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
// scope. Each file is bind-mounted over the kernel's own; a kernel without
// the md driver has no /proc/mdstat to mount over, and proc accepts no new
// files, so then a small tmpfs holding just the two tables covers /proc.
class ProcTables {
 public:
  ProcTables(const std::string& partitions, const std::string& mdstat) {
    const std::string staging = "/root/.proc-tables";
    veldtest::WriteFile(staging + "/partitions", partitions);
    veldtest::WriteFile(staging + "/mdstat", mdstat);
    if (veldtest::Exists("/proc/partitions") && veldtest::Exists("/proc/mdstat")) {
      binds_.emplace_back(new BindMount(staging + "/partitions", "/proc/partitions"));
      binds_.emplace_back(new BindMount(staging + "/mdstat", "/proc/mdstat"));
      return;
    }
    coveredProc_ = mount("tmpfs", "/proc", "tmpfs", 0, "size=1m,mode=0555") == 0;
    EXPECT_TRUE(coveredProc_) << "tmpfs over /proc";
    veldtest::WriteFile("/proc/partitions", partitions);
    veldtest::WriteFile("/proc/mdstat", mdstat);
  }
  ~ProcTables() { Release(); }
  // Gives the kernel's /proc back before the scope ends. While /proc is
  // covered, programs that need it (a sanitizer build's runtime reads
  // /proc/self) cannot run properly.
  void Release() {
    binds_.clear();
    if (coveredProc_) umount2("/proc", MNT_DETACH);
    coveredProc_ = false;
  }
  ProcTables(const ProcTables&) = delete;
  ProcTables& operator=(const ProcTables&) = delete;

 private:
  std::vector<std::unique_ptr<BindMount>> binds_;
  bool coveredProc_ = false;
};

}  // namespace logtest

#endif  // LOG_TEST_SUPPORT_H_
