// The upload bundle: real collectors (stand-ins at their real paths), the
// device's zip, archives read back with Debian's unzip.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <vector>

#include "log/bundle.h"
#include "log_test_support.h"
#include "veld/os/fd.h"

namespace logtest {
namespace {

// Bundle and work directories carry the process id, so these helpers name the paths of a build run
// in the test's own process, on any of its threads. A forked child builds under other names, and
// the test must get its path from the child.
class UploadBundleTest : public logtest::CollectorsTest {
 protected:
  static std::string OwnBundleDir() {
    return "/volume1/@tmp/SupportFormUpload" + std::to_string(getpid());
  }
  static std::string OwnBundle() { return OwnBundleDir() + "/debug.dat"; }
  static std::string OwnWorkDir() {
    return "/volume1/@tmp/SupportFormAttach" + std::to_string(getpid());
  }
};

TEST_F(UploadBundleTest, BuildsPrivateDebugDatWithSystemAndPackageLogs) {
  std::string out;
  ASSERT_EQ(0, PrepareUploadLogFile(out, "App")) << Log().Dump();
  EXPECT_EQ(OwnBundle(), out);
  EXPECT_EQ((std::vector<std::string>{"App/app.log", "App/whitelisted.log", "txo/messages"}),
            ZipFileEntries(out));
  // A successful build removes its work directory and leaves only the bundle, which is then the
  // caller's to remove.
  EXPECT_FALSE(veldtest::Exists(OwnWorkDir()));
  struct stat st;
  ASSERT_EQ(0, stat(out.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  ASSERT_EQ(0, stat(out.substr(0, out.rfind('/')).c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
}

TEST_F(UploadBundleTest, WhitelistCollectorGetsValueAndDirectory) {
  veldtest::Standin whitelist = InstallStandin(kPackageWhitelistCollector, WritesFile("w.log"));
  InstallPackage("OnlyList", {{"log_whitelist", "list value"}});
  std::string out;
  ASSERT_EQ(0, PrepareUploadLogFile(out, "OnlyList")) << Log().Dump();
  ASSERT_EQ(1u, whitelist.Calls().size());
  // The value contains a space and still arrives as one argument, so it is not split into words on
  // the way to the collector.
  EXPECT_EQ((std::vector<std::string>{"list value", OwnWorkDir() + "/OnlyList"}),
            whitelist.Calls()[0].args);
  EXPECT_EQ((std::vector<std::string>{"OnlyList/w.log", "txo/messages"}), ZipFileEntries(out));
}

TEST_F(UploadBundleTest, PerformanceIdAndEmptyIdAreNoPackages) {
  // An id that yields no package is not an error: the build succeeds with the system logs alone.
  // The four builds share one process id, so each one after the first meets the previous debug.dat
  // at its own path.
  for (const char* id : {"", "performance", "NoSuchPackage", "../../etc"}) {
    SCOPED_TRACE(id);
    std::string out;
    ASSERT_EQ(0, PrepareUploadLogFile(out, id)) << Log().Dump();
    EXPECT_EQ((std::vector<std::string>{"txo/messages"}), ZipFileEntries(out));
  }
}

TEST_F(UploadBundleTest, WaitsWhileTheDeviceBuildsTwoBundles) {
  // Two builds hold the slots (their locks, taken here); the upload's bundle
  // waits instead of failing, and goes on once one of them ends.
  using supportform::logs::kBuildSlotDir;
  using supportform::logs::kBuildSlotName;
  veldtest::MakeDirs(kBuildSlotDir, 0700);
  // Each entry owns its descriptor, so removing an entry closes it and thereby drops the lock.
  std::vector<veldos::UniqueFd> held;
  for (int slot = 0; slot < supportform::logs::kBuildSlots; ++slot) {
    std::string path = std::string(kBuildSlotDir) + "/" + kBuildSlotName + std::to_string(slot);
    held.emplace_back(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    // flock belongs to the open file, not to the process, so a build in this same process that
    // opens the slot file again is still kept out.
    ASSERT_EQ(0, flock(held.back().Get(), LOCK_EX | LOCK_NB)) << path;
  }
  std::string out;
  // The thread writes to out, so out must not be read before get() returns. Keep to EXPECT until a
  // slot is released: an early return would destroy the future first, and its destructor waits for
  // a build that is itself waiting for locks still held here.
  std::future<int> built =
      std::async(std::launch::async, [&out] { return PrepareUploadLogFile(out, "App"); });
  EXPECT_EQ(std::future_status::timeout, built.wait_for(std::chrono::milliseconds(1500)));
  EXPECT_TRUE(LogContains("2 bundles are being built already: waiting for a slot")) << Log().Dump();
  EXPECT_EQ(0u, systemCollector_.Calls().size()) << "nothing collected while waiting";
  // Frees one slot and keeps the other, which must be enough for the build to go on.
  held.pop_back();
  EXPECT_EQ(0, built.get()) << Log().Dump();
  EXPECT_EQ(OwnBundle(), out);
}

TEST_F(UploadBundleTest, AnyCollectorFailureFailsTheBuild) {
  const std::string work = OwnWorkDir();
  struct Case {
    const char* name;
    const char* failing;  // program that fails
    std::map<std::string, std::string> info;
    // In the empty collector case the program's name vanishes between its two spaces, which is why
    // that message has a double space before the work path.
    std::string message;  // expected rest after "main:<line> "
  } cases[] = {
      {"system collector",
       kSystemLogCollector,
       {{"log_collector", kAppCollector}},
       std::string("Fail to do log collector ") + kSystemLogCollector + " " + work + "/txo"},
      {"package collector",
       kAppCollector,
       {{"log_collector", kAppCollector}},
       std::string("Fail to do log collector ") + kAppCollector + " " + work + "/App"},
      {"whitelist",
       kPackageWhitelistCollector,
       {{"log_whitelist", "v"}},
       std::string("Fail to do log collector ") + kPackageWhitelistCollector + " v " + work +
           "/App"},
      {"empty collector value is run as found",
       "",
       {{"log_collector", ""}},
       "Fail to do log collector  " + work + "/App"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    InstallPackage("App", c.info);
    if (c.failing[0]) InstallStandin(c.failing, WritesFile("partial.log", 3));
    // A recognisable value shows that a failed build leaves the caller's string alone, rather than
    // clearing it or setting a path that does not exist.
    std::string out = "unchanged";
    EXPECT_EQ(-1, PrepareUploadLogFile(out, "App"));
    EXPECT_EQ("unchanged", out);
    EXPECT_TRUE(Log().HasUnit("main", c.message)) << Log().Dump();
    // The collected logs stay for inspection; the empty bundle folder goes.
    EXPECT_TRUE(veldtest::Exists(work + "/txo/partial.log") ||
                veldtest::Exists(work + "/App/partial.log") || !c.failing[0])
        << "work directory kept with what the collector wrote";
    EXPECT_TRUE(veldtest::Exists(work));
    EXPECT_FALSE(veldtest::Exists(OwnBundleDir())) << "bundle directory removed";
    // A build that runs out of space removes its work directory, so this message would contradict
    // the directory kept above.
    EXPECT_FALSE(LogContains("the bundle failed for lack of space")) << Log().Dump();
  }
}

TEST_F(UploadBundleTest, FullDiskGetsItsRoomBack) {
  // Measured before the collector fills the disk, so that the comparison at the end covers the
  // collected logs as well as the bundle.
  const unsigned long long before = logtest::AvailableBytes("/volume1");
  systemCollector_.Update(logtest::FillsTheDisk());
  std::string out = "unchanged";
  EXPECT_EQ(-1, PrepareUploadLogFile(out, ""));
  EXPECT_EQ("unchanged", out);
  // The build gets past the collector and fails at the zip step. Unlike a collector's failure,
  // this one removes the work directory, since the logs in it are what takes up the room.
  EXPECT_TRUE(Log().HasUnit("main", "failed to compress archive")) << Log().Dump();
  EXPECT_TRUE(Log().HasUnit(
      "main", "removed " + OwnWorkDir() + ": the bundle failed for lack of space on /volume1/@tmp"))
      << Log().Dump();
  EXPECT_FALSE(veldtest::Exists(OwnWorkDir()));
  EXPECT_FALSE(veldtest::Exists(OwnBundleDir()));
  EXPECT_EQ(before, logtest::AvailableBytes("/volume1"));
}

TEST_F(UploadBundleTest, PlantedWorkAreaIsNeverUsed) {
  struct Case {
    const char* name;
    // ASSERT needs a function returning void and leaves only that function, so a failed plant is
    // reported but the case still runs on. Giving files to another user needs root.
    void (*plant)();
  } cases[] = {
      {"base is a link", [] { ASSERT_EQ(0, symlink("/volume1/victim", "/volume1/@tmp")); }},
      {"base owned by another user",
       [] {
         veldtest::MakeDirs("/volume1/@tmp", 0755);
         ASSERT_EQ(0, chown("/volume1/@tmp", 1234, 1234));
       }},
      {"base open to others",
       [] {
         veldtest::MakeDirs("/volume1/@tmp");
         ASSERT_EQ(0, chmod("/volume1/@tmp", 0777));
       }},
      {"work directory of another user",
       [] {
         std::string work = "/volume1/@tmp/SupportFormAttach" + std::to_string(getpid());
         veldtest::MakeDirs(work, 0755);
         ASSERT_EQ(0, chown(work.c_str(), 1234, 1234));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    // Made after the restart and before the plant, so that the link in the first case leads to a
    // real directory that could be written to.
    veldtest::MakeDirs("/volume1/victim");
    c.plant();
    std::string out = "unchanged";
    EXPECT_EQ(-1, PrepareUploadLogFile(out, "App"));
    EXPECT_TRUE(Log().HasUnit("main", "fail to VELDFSMkdirP for log")) << Log().Dump();
    EXPECT_EQ(0u, systemCollector_.Calls().size()) << "no collector ran";
    std::string victim;
    // With -mindepth 1 the directory itself is not listed, so any output is something created
    // inside it.
    veldtest::RunProgram({"/usr/bin/find", "/volume1/victim", "-mindepth", "1"}, &victim);
    EXPECT_EQ("", victim) << "nothing written through the planted path";
  }
}

TEST_F(UploadBundleTest, SimultaneousUploadsKeepTheirOwnBundles) {
  // Two background uploads at once: each builds its own debug.dat, and one
  // finishing (and removing its bundle) leaves the other's intact.
  SlowSystemCollector(0.5);
  int fds[2][2];
  pid_t pids[2];
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(0, pipe(fds[i]));
    // Separate processes give the two builds different process ids and so different directories.
    pids[i] = fork();
    ASSERT_GE(pids[i], 0);
    if (pids[i] == 0) {
      std::string out;
      int ret = PrepareUploadLogFile(out, i == 0 ? "App" : "");
      std::string line = std::to_string(ret) + " " + out;
      (void)!write(fds[i][1], line.data(), line.size());
      // Leaves without running the test framework's cleanup or flushing buffers copied from the
      // parent, which would otherwise happen twice.
      _exit(0);
    }
    // While the parent held the write end, read would never see the end of the pipe if a child
    // died without writing.
    close(fds[i][1]);
  }
  std::string bundles[2];
  for (int i = 0; i < 2; ++i) {
    char buf[4096] = {0};
    ssize_t n = read(fds[i][0], buf, sizeof(buf) - 1);
    close(fds[i][0]);
    int status = 0;
    waitpid(pids[i], &status, 0);
    std::string line(buf, n > 0 ? n : 0);
    // The child sends its result, a space and the path. For "0 /volume1/x" the prefix matches at
    // position 0 and substr(2) leaves "/volume1/x".
    ASSERT_EQ(0u, line.rfind("0 ", 0)) << line << Log().Dump();
    bundles[i] = line.substr(2);
  }
  EXPECT_NE(bundles[0], bundles[1]);
  EXPECT_EQ((std::vector<std::string>{"App/app.log", "App/whitelisted.log", "txo/messages"}),
            ZipFileEntries(bundles[0]));
  // Removing the second bundle takes its directory with it, and the first archive must still list
  // the same entries afterwards.
  ASSERT_EQ(0, supportform::logs::RemoveUploadBundle(bundles[1]));
  EXPECT_FALSE(veldtest::Exists(bundles[1].substr(0, bundles[1].rfind('/'))));
  EXPECT_EQ((std::vector<std::string>{"App/app.log", "App/whitelisted.log", "txo/messages"}),
            ZipFileEntries(bundles[0]));
}

TEST_F(UploadBundleTest, HungCollectorIsEndedByTheRunLimit) {
  // Must be in place before the build starts, so that its collector runs under the two-second
  // limit.
  veldtest::WriteFile("/etc/veld/veldsys.conf", "exec_timeout=\"2\"\n");
  veldtest::StandinSpec hung;
  hung.sleepSeconds = 60;
  InstallStandin(kSystemLogCollector, hung);
  time_t start = time(nullptr);
  std::string out;
  EXPECT_EQ(-1, PrepareUploadLogFile(out, ""));
  // 30 lies well between the limit of 2 seconds and the collector's sleep of 60: a slow device
  // still passes, but a build that waits for the collector to finish does not.
  EXPECT_LT(time(nullptr) - start, 30);
  EXPECT_TRUE(LogContains(std::string("Fail to do log collector ") + kSystemLogCollector))
      << Log().Dump();
}

}  // namespace
}  // namespace logtest
