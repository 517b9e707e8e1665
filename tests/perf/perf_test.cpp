// The performance diagnosis with stand-ins for hdparm, blockdev (keeping the
// read-ahead of each device in a state file) and dd, over device tables
// bind-mounted on /proc/partitions and /proc/mdstat.
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <veld/os/env.h>
#include <veld/os/fault_env.h>
#include <veld/os/fd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "../log/log_test_support.h"
#include "PerformanceDiagnose/PerformanceDiagnose.h"
#include "PerformanceDiagnose/perf_names.h"

namespace {

using logtest::LogContains;
using supportform::perf::kBlockdevProgram;
using supportform::perf::kDdProgram;
using supportform::perf::kHdparmProgram;
using supportform::perf::PerformanceTimingLine;

// The directory is the channel between the tests and the scripts that stand in for blockdev and
// dd. A file named after a device holds its read-ahead, and files such as FAIL_DD_AT or DD_SECONDS
// change how a script behaves. SetUp empties it, so a test writes its files after SetUp has run.
const char kStateDir[] = "/root/perf-state";
const char kOut[] = "/root/perf-out";
const char kModelLine[] = " Model=TESTDISK 4TB, FwRev=82.00A82, SerialNo=WD-1";
const char kTiming[] = "<timing>";  // a "real\t...m ...s" line in the expected reports

const char kMdstat[] =
    "Personalities : [raid1] [raid5]\n"
    "md2 : active raid5 sda5[0]\n"
    "md1 : active raid1 sda2[0]\n"
    "md0 : active raid1 sda1[0]\n"
    "unused devices: <none>\n";
// md10 appears here but not in kMdstat, and the first test checks that its read-ahead stays
// untouched.
const char kPartitions[] =
    "major minor  #blocks  name\n"
    "\n"
    "   9        0    2490176 md0\n"
    "   9        1    2097088 md1\n"
    "   9        2  100000000 md2\n"
    "   9       10  100000000 md10\n"
    "   8        0 3907018584 sda\n"
    "   8        1    2490240 sda1\n"
    "   8        2    2097152 sda2\n"
    "   8        3          1 sda3\n"
    "   8        4 3902296256 sda4\n"
    "   8        5 3902296256 sda5\n";

std::string BlockdevScript() { return logtest::RecordingBlockdevScript(kStateDir); }

// dd: counts its runs; fails on run number FAIL_DD_AT (if present); takes
// DD_SECONDS (if present) instead of a hundredth of a second.
std::string DdScript() {
  // The run counter lives in a file because each dd is a process of its own; a missing file counts
  // as 0, so the first run is number 1. The shell strips the trailing newline from what cat
  // prints, so a fault file holding "3\n" matches run 3. The failing run exits before it sleeps.
  return std::string("s=") + kStateDir +
         "\n"
         "n=$(( $(cat \"$s/dd_runs\" 2>/dev/null || echo 0) + 1 )); echo $n > \"$s/dd_runs\"\n"
         "[ -e \"$s/FAIL_DD_AT\" ] && [ \"$(cat \"$s/FAIL_DD_AT\")\" = $n ] && exit 1\n"
         "sleep \"$(cat \"$s/DD_SECONDS\" 2>/dev/null || echo 0.01)\"\n";
}

// Blank lines inside the text are kept as empty strings, while a final newline adds no extra
// element. A report therefore compares equal with or without its last newline.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

class PerformanceTest : public veldtest::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    veldtest::RemoveAll(kStateDir);
    veldtest::MakeDirs(kStateDir);
    veldtest::RemoveAll(kOut);
    veldtest::MakeDirs(kOut);
    veldtest::StandinSpec hdparm;
    // Only the heading and the Model line are expected to reach the reports; the blank lines and
    // the Config line are there to be filtered out.
    hdparm.out = std::string("\n /dev/sda:\n\n") + kModelLine + "\n Config={ Fixed }\n";
    hdparm_ = InstallStandin(kHdparmProgram, hdparm);
    veldtest::StandinSpec blockdev;
    blockdev.script = BlockdevScript();
    blockdev_ = InstallStandin(kBlockdevProgram, blockdev);
    veldtest::StandinSpec dd;
    dd.script = DdScript();
    dd_ = InstallStandin(kDdProgram, dd);
    SetTables(kPartitions);
  }
  void TearDown() override {
    tables_.reset();
    DeviceTest::TearDown();
  }
  void SetTables(const std::string& partitions) {
    // The old tables are destroyed first on purpose. A single reset(new ...) would build the new
    // object before destroying the old one, so the old one's cleanup would run after the new
    // tables were in place.
    tables_.reset();
    // Only the partitions vary between tests; mdstat keeps listing md0, md1 and md2 whatever is
    // passed in.
    tables_.reset(new logtest::ProcTables(partitions, kMdstat));
  }
  static std::string Readahead(const std::string& dev) {
    std::string text = veldtest::ReadFile(std::string(kStateDir) + "/" + dev);
    // No state file means no value was stored for the device, which reads as 256. Tests store 384
    // instead, so a restored old value can be told from this default.
    return text.empty() ? "256" : Lines(text)[0];
  }
  // Compares a report line for line; kTiming stands for any timing line.
  static void ExpectReport(const std::vector<std::string>& expected, const std::string& path) {
    std::vector<std::string> actual = Lines(veldtest::ReadFile(path));
    // The size check must be fatal, since the loop indexes both lists by the same position. An
    // ASSERT in a helper leaves only the helper, so the calling test still runs on.
    ASSERT_EQ(expected.size(), actual.size()) << path << ":\n" << veldtest::ReadFile(path);
    const std::string timing = "real\t0m [0-9]+\\.[0-9][0-9]s";
    for (size_t i = 0; i < expected.size(); ++i) {
      if (expected[i] == kTiming) {
        EXPECT_TRUE(veldtest::RegexMatch(actual[i], timing))
            << path << " line " << i + 1 << ": " << actual[i];
      } else {
        EXPECT_EQ(expected[i], actual[i]) << path << " line " << i + 1;
      }
    }
  }
  // Both reports open with these lines: mdstat first, then partitions.
  static std::vector<std::string> Tables() {
    std::vector<std::string> lines = Lines(kMdstat);
    for (const std::string& l : Lines(kPartitions)) lines.push_back(l);
    return lines;
  }

  veldtest::Standin hdparm_, blockdev_, dd_;
  std::unique_ptr<logtest::ProcTables> tables_;
};

TEST_F(PerformanceTest, ReportsMatchTheirFormats) {
  veldtest::WriteFile(std::string(kStateDir) + "/md2", "384\n");
  PerformanceDiagnose diagnose;
  ASSERT_EQ(0, diagnose.Process(kOut)) << Log().Dump();

  std::vector<std::string> readahead = Tables();
  readahead.push_back("/dev/md2:");
  // Each setting is followed by two timed reads, which makes 4 x 2 = 8 dd runs on md2. The disk
  // report adds two on sda, so ten are expected below.
  for (const char* setting : {"512", "4096", "8192", "16384"}) {
    readahead.push_back(std::string("Readahead set to ") + setting);
    readahead.push_back(kTiming);
    readahead.push_back(kTiming);
  }
  readahead.push_back("/dev/sda:");
  readahead.push_back(kModelLine);
  ExpectReport(readahead, std::string(kOut) + "/readahead.log");

  std::vector<std::string> disk = Tables();
  disk.push_back("/dev/sda:");
  disk.push_back(kModelLine);
  disk.push_back(kTiming);
  disk.push_back(kTiming);
  ExpectReport(disk, std::string(kOut) + "/disk_performance.log");

  EXPECT_EQ("384", Readahead("md2")) << "read-ahead back at its old value";
  EXPECT_EQ("256", Readahead("md10")) << "md10 is never swept";
  std::vector<std::vector<std::string>> blockdevCalls;
  for (const auto& call : blockdev_.Calls()) blockdevCalls.push_back(call.args);
  // The first query fetches the value to restore. Each trial setting is then read back to confirm
  // it took effect, and the last call restores 384 without a read-back: 1 + 4 x 2 + 1 = 10 calls.
  std::vector<std::vector<std::string>> expectedBlockdev = {{"--getra", "/dev/md2"}};
  for (const char* setting : {"512", "4096", "8192", "16384"}) {
    expectedBlockdev.push_back({"--setra", setting, "/dev/md2"});
    expectedBlockdev.push_back({"--getra", "/dev/md2"});
  }
  expectedBlockdev.push_back({"--setra", "384", "/dev/md2"});
  EXPECT_EQ(expectedBlockdev, blockdevCalls);

  std::vector<std::string> ddTargets;
  for (const auto& call : dd_.Calls()) {
    // This has to be fatal, as the lines after it take the first argument and the range behind it.
    ASSERT_EQ(4u, call.args.size());
    EXPECT_EQ((std::vector<std::string>{"of=/dev/null", "bs=4k", "count=512k"}),
              std::vector<std::string>(call.args.begin() + 1, call.args.end()));
    ddTargets.push_back(call.args[0]);
  }
  std::vector<std::string> expectedDd(8, "if=/dev/md2");
  expectedDd.push_back("if=/dev/sda");
  expectedDd.push_back("if=/dev/sda");
  EXPECT_EQ(expectedDd, ddTargets);
  ASSERT_EQ(2u, hdparm_.Calls().size()) << "one disk block per report";
  EXPECT_EQ((std::vector<std::string>{"-i", "/dev/sda"}), hdparm_.Calls()[0].args);
}

TEST_F(PerformanceTest, OnlySystemRaidDevicesGiveNoSweep) {
  // md2 is missing from the partitions although mdstat still names it, which shows that a mention
  // in mdstat alone starts no sweep. The diagnosis still succeeds.
  SetTables("major minor  #blocks  name\n\n   9  0  1 md0\n   9  1  1 md1\n   8 0 1 sda\n");
  PerformanceDiagnose diagnose;
  ASSERT_EQ(0, diagnose.Process(kOut)) << Log().Dump();
  std::string report = veldtest::ReadFile(std::string(kOut) + "/readahead.log");
  EXPECT_EQ(std::string::npos, report.find("Readahead set to")) << report;
  EXPECT_TRUE(blockdev_.Calls().empty());
}

TEST_F(PerformanceTest, FailedSweepRestoresTheOldReadahead) {
  // The faults strike at different depths of the sweep. With two reads per setting, dd runs 1 and
  // 2 belong to 512, so failing run 3 hits the first read at 4096, when a trial value is already
  // in force and has to be undone.
  struct Case {
    const char* name;
    const char* faultFile;  // in the state directory
    const char* faultContent;
    std::vector<std::string> messages;  // after "PerformanceDiagnose:<line> "
  } cases[] = {
      {"value read back differs",
       "STORE_8192",
       "8000\n",
       {"Failed to set readahead.", "Failed to get readahead log"}},
      {"setting refused",
       "FAIL_SETRA_4096",
       "",
       {"blockdev --setra 4096 /dev/md2 failed", "Failed to get readahead log"}},
      {"timed read fails",
       "FAIL_DD_AT",
       "3\n",
       {"Failed to  dd if=/dev/md2 of=/dev/null bs=4k count=512k 2>&1",
        "Failed to test performance", "Failed to get readahead log"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    veldtest::WriteFile(std::string(kStateDir) + "/md2", "384\n");
    veldtest::WriteFile(std::string(kStateDir) + "/" + c.faultFile, c.faultContent);
    PerformanceDiagnose diagnose;
    EXPECT_EQ(-1, diagnose.Process(kOut));
    for (const std::string& m : c.messages) {
      EXPECT_TRUE(Log().HasUnit("PerformanceDiagnose", m)) << Log().Dump();
    }
    EXPECT_EQ("384", Readahead("md2"));
    EXPECT_FALSE(veldtest::Exists(std::string(kOut) + "/disk_performance.log"))
        << "the disk report runs only after the sweep succeeded";
  }
}

// A report that loses a write (a full volume) is dropped whole and the
// diagnosis fails with the cause logged; no temporary and no cut report
// stay behind, while a report finished before it stays.
TEST_F(PerformanceTest, ReportThatLosesAWriteIsDroppedWhole) {
  veldtest::WriteFile(std::string(kStateDir) + "/md2", "384\n");
  // The number of the last write depends on how the reports are written, so a fault-free run
  // counts them first. The second case then fails exactly that write, which works because its run
  // starts from the same setup.
  int writes = 0;  // of a whole diagnosis; the last one ends the disk report
  {
    veldos::FaultEnv counter;
    veldos::ScopedEnv use(&counter);
    PerformanceDiagnose diagnose;
    ASSERT_EQ(0, diagnose.Process(kOut)) << Log().Dump();
    writes = counter.Count(veldos::Call::kWrite);
  }
  struct Case {
    const char* name;
    int nth;  // the write that fails
    std::vector<std::string> kept;
    std::vector<std::string> messages;
  } cases[] = {
      {"first line of the read-ahead report",
       1,
       {},
       {"Failed to write /root/perf-out/readahead.log No space left on device",
        "Failed to get readahead log"}},
      {"last line of the disk report",
       writes,
       {"readahead.log"},
       {"Failed to write /root/perf-out/disk_performance.log No space left on device",
        "Failed to get disk_performance log"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    veldtest::WriteFile(std::string(kStateDir) + "/md2", "384\n");
    veldos::FaultEnv env;
    // ENOSPC is what puts "No space left on device" into the expected messages.
    env.Fail(veldos::Call::kWrite, c.nth, ENOSPC);
    int rc;
    {
      // The faulty environment ends with this block, so the checks below run without it.
      veldos::ScopedEnv use(&env);
      PerformanceDiagnose diagnose;
      rc = diagnose.Process(kOut);
    }
    EXPECT_EQ(-1, rc);
    for (const std::string& m : c.messages) {
      EXPECT_TRUE(Log().HasUnit("PerformanceDiagnose", m)) << Log().Dump();
    }
    std::vector<std::string> entries = veldos::EntryNames(kOut);
    // Directory order is unspecified, hence the sort. The whole listing is compared, so a leftover
    // temporary fails the test whatever its name.
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(c.kept, entries) << "nothing half-written is left";
    if (!c.kept.empty()) {
      std::string report = veldtest::ReadFile(std::string(kOut) + "/readahead.log");
      // The mdstat text opens a read-ahead report and the model line closes it, so finding both
      // shows that the kept report is whole.
      EXPECT_EQ(kMdstat, report.substr(0, strlen(kMdstat)));
      EXPECT_NE(std::string::npos, report.find(std::string(kModelLine) + "\n"));
    }
    EXPECT_EQ("384", Readahead("md2"));
  }
}

// Diagnoses in processes of their own, as bundle tasks run them; each
// writes its reports into kOut/<n>.
std::vector<pid_t> StartDiagnoses(int count) {
  std::vector<pid_t> pids;
  for (int n = 0; n < count; ++n) {
    std::string dir = std::string(kOut) + "/" + std::to_string(n);
    veldtest::MakeDirs(dir);
    pid_t pid = fork();
    if (pid == 0) {
      setpgid(0, 0);  // killed with its programs, as a stopped task is
      PerformanceDiagnose diagnose;
      // The child must leave through _exit. Returning would carry on with the test program in a
      // second process, and a plain exit would run the handlers and flush the buffers inherited
      // from the parent.
      _exit(diagnose.Process(dir.c_str()) == 0 ? 0 : 1);
    }
    // Parent and child both set the group, since either may run first after the fork. This way the
    // group exists before the caller can signal it with a negative pid.
    setpgid(pid, pid);
    pids.push_back(pid);
  }
  return pids;
}

// Gives the raw wait status, not the exit code, so comparing it with 0 also catches a child that
// died from a signal.
int Wait(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

TEST_F(PerformanceTest, ConcurrentDiagnosesSweepOneAfterAnother) {
  veldtest::WriteFile(std::string(kStateDir) + "/md2", "384\n");
  // Sweeps long enough (0.4 s) that the five surely meet.
  veldtest::WriteFile(std::string(kStateDir) + "/DD_SECONDS", "0.05\n");
  std::vector<pid_t> pids = StartDiagnoses(5);
  for (pid_t pid : pids) EXPECT_EQ(0, Wait(pid)) << Log().Dump();
  // If two sweeps overlapped, one could take the other's trial setting for the old value and
  // restore that instead of 384.
  EXPECT_EQ("384", Readahead("md2")) << Log().Dump();
  EXPECT_TRUE(Log().HasUnit("PerformanceDiagnose",
                            "Readahead of /dev/md2 is being diagnosed by another task, waiting"))
      << Log().Dump();
  for (int n = 0; n < 5; ++n) {
    std::string report =
        veldtest::ReadFile(std::string(kOut) + "/" + std::to_string(n) + "/readahead.log");
    for (const char* setting : {"512", "4096", "8192", "16384"}) {
      EXPECT_NE(std::string::npos, report.find(std::string("Readahead set to ") + setting + "\n"))
          << n;
    }
  }
}

// A diagnosis killed during its sweep (kill -9: nothing of it runs again)
// leaves the disk at a trial setting; what runs next sets the recorded value
// back: the next diagnosis, or the expiry (Bundle cancel runs the same
// restore, see bundles_test).
TEST_F(PerformanceTest, ReadaheadLeftByAKilledSweepIsSetBack) {
  struct Case {
    const char* name;
    std::function<void()> next;
    // A '*' marks a message logged by a unit, standing where its line number would be; without one
    // the text is looked up as it is.
    const char* message;  // the line that says so
  } cases[] = {
      {"the next diagnosis",
       [] {
         PerformanceDiagnose diagnose;
         EXPECT_EQ(0, diagnose.Process(kOut));
       },
       "PerformanceDiagnose:* Readahead of /dev/md2 set back to 384, left by an interrupted "
       "diagnosis"},
      {"the expiry",
       [] {
         // The expiry is a separate program and md2's state file holds 512 by then, so 384 can
         // only come from a record that outlived the killed process.
         EXPECT_EQ(0, veldtest::RunProgram({veldtest::BuildDir() + "/bin/veld-bundle-expire"}));
       },
       "bundle expiry: read-ahead of /dev/md2 set back to 384 after an interrupted diagnosis"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    veldtest::WriteFile(std::string(kStateDir) + "/md2", "384\n");
    // The first read would last 30 s, which holds the sweep at 512 while the test finds and kills
    // it.
    veldtest::WriteFile(std::string(kStateDir) + "/DD_SECONDS", "30\n");
    pid_t pid = StartDiagnoses(1)[0];
    // Polls every 10 ms for at most 5 s until the first trial setting shows.
    for (int i = 0; i < 500 && Readahead("md2") == "384"; ++i) usleep(10000);
    ASSERT_EQ("512", Readahead("md2")) << "the sweep is at its first setting";
    kill(-pid, SIGKILL);
    Wait(pid);
    ASSERT_EQ("512", Readahead("md2")) << "nothing of the killed sweep ran again";
    // Without this the next diagnosis would also spend 30 s on each read.
    veldtest::RemoveAll(std::string(kStateDir) + "/DD_SECONDS");
    c.next();
    EXPECT_EQ("384", Readahead("md2")) << Log().Dump();
    std::string message = c.message;
    size_t star = message.find('*');
    if (star == std::string::npos) {
      EXPECT_TRUE(Log().Has(message)) << Log().Dump();
    } else {
      // For "PerformanceDiagnose:* Readahead ..." the star is at index 20. The unit is the 19
      // characters before the colon, and the text starts at 22, past the star and the space.
      EXPECT_TRUE(Log().HasUnit(message.substr(0, star - 1), message.substr(star + 2)))
          << Log().Dump();
    }
  }
}

TEST_F(PerformanceTest, ProgramsThatCannotRunOrAnswer) {
  struct Case {
    const char* name;
    const char* program;
    veldtest::StandinSpec spec;
    bool notExecutable;
    std::string message;
  } cases[] = {
      {"hdparm cannot start", kHdparmProgram, veldtest::StandinSpec(), true,
       "Failed to pipe hdparm -i /dev/sda"},
      {"blockdev prints nothing", kBlockdevProgram, veldtest::StandinSpec(), false,
       "Failed to fgets readahead /dev/md2"},
      {"blockdev cannot start", kBlockdevProgram, veldtest::StandinSpec(), true,
       "Failed to pipe blockdev --getra /dev/md2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    veldtest::Standin s = InstallStandin(c.program, c.spec);
    if (c.notExecutable) {
      // Without any execute bit the kernel refuses to run the file, even for root.
      ASSERT_EQ(0, chmod(s.Path().c_str(), 0644));
    }
    PerformanceDiagnose diagnose;
    EXPECT_EQ(-1, diagnose.Process(kOut));
    EXPECT_TRUE(Log().HasUnit("PerformanceDiagnose", c.message)) << Log().Dump();
    EXPECT_TRUE(Log().HasUnit("PerformanceDiagnose", "Failed to get readahead log"));
  }
}

TEST_F(PerformanceTest, BadArguments) {
  PerformanceDiagnose diagnose;
  EXPECT_EQ(-1, diagnose.Process(nullptr));
  EXPECT_TRUE(Log().HasUnit("PerformanceDiagnose", "Bad parameter."));
  // Cleared so that the checks after the next call cannot be met by messages from the first one.
  Log().Clear();
  EXPECT_EQ(-1, diagnose.Process("/no/such/dir"));
  EXPECT_TRUE(Log().HasUnit("PerformanceDiagnose", "Failed to open file.")) << Log().Dump();
  EXPECT_TRUE(Log().HasUnit("PerformanceDiagnose", "Failed to get readahead log"));
  EXPECT_EQ(-1, diagnose.DiskInformationGet(stdout, nullptr, ""));
  EXPECT_EQ(-1, diagnose.PerformanceTest(nullptr, "/dev/sda"));
  EXPECT_TRUE(Log().HasUnit("PerformanceDiagnose", "Bad parameters."));
}

// Minutes come from whole elapsed seconds, and the rest is rounded only on printing. 59.999 s has
// 59 whole seconds, so it stays at 0 minutes and prints 60.00; 125.678 s gives 2 minutes and 5.68.
// From 10.9 to 12.1 the microseconds go down, and the result must still be 1.20.
TEST(PerformanceTimingLineTest, MinutesFromTruncatedSecondsRestRoundedWhenPrinted) {
  struct Case {
    struct timeval start, end;
    const char* expected;
  } cases[] = {
      {{100, 0}, {159, 999000}, "real\t0m 60.00s\n"},
      {{100, 0}, {225, 678000}, "real\t2m 5.68s\n"},
      {{10, 900000}, {12, 100000}, "real\t0m 1.20s\n"},
      {{0, 0}, {0, 0}, "real\t0m 0.00s\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, PerformanceTimingLine(c.start, c.end)) << c.expected;
  }
}

}  // namespace
