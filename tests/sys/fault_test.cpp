// Faults the real system cannot make on cue, injected through the OS
// library's seam into libveldsys: each ends with its documented result, an
// error state that names what failed, and nothing half-written.
#include <errno.h>
#include <veld/os/fault_env.h>
#include <veld/os/fd.h>
#include <veld/sys.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness.h"

namespace {

// Makes chosen OS calls fail and checks that the library returns its failure result, records code,
// subject and errno, and leaves the settings file whole. A FaultEnv is told which call fails, at
// which occurrence and with what errno, and it takes effect while a ScopedEnv holds it. The last
// test needs no injection: it runs scripts that really fail and compares the sentences made from
// the error state.
const char kDir[] = "/etc/veld/faults";
const char kFile[] = "/etc/veld/faults/settings.conf";

std::vector<std::string> Entries(const char* dir) {
  std::vector<std::string> names = veldos::EntryNames(dir);
  // Directory order is not defined, so the names are sorted to make the comparison stable.
  std::sort(names.begin(), names.end());
  return names;
}

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    veldtest::RemoveAll(kDir);
    veldtest::MakeDirs(kDir);
    VLIBCErrSet(VLIBC_ERR_NONE, nullptr, 0);
  }
};

struct SettingsFault {
  const char* name;
  veldos::Call call;
  // Counted from 1 for each kind of call. The lock, the old file and the temporary file are opened
  // in that order, so kOpen with 3 hits the temporary file.
  int nth;
  int err;
  int code;
  // A failed lock names the lock file. A failure on the temporary file names the settings file the
  // caller asked for.
  const char* subject;
};

// The write's calls in order: open the lock file, open and read the old
// file, open the temporary file, write, fsync, rename, sync the directory.
TEST_F(FaultTest, SettingsWriteKeepsTheOldFileWhole) {
  // The table keeps a pointer into this string, so it has to outlive the table.
  const std::string lock = std::string(kFile) + ".lock";
  const SettingsFault kCases[] = {
      {"lock file cannot be opened", veldos::Call::kOpen, 1, EACCES, VLIBC_ERR_FILE_LOCK,
       lock.c_str()},
      {"old file unreadable", veldos::Call::kRead, 1, EIO, VLIBC_ERR_FILE_READ, kFile},
      {"temporary file cannot be made", veldos::Call::kOpen, 3, EACCES, VLIBC_ERR_FILE_WRITE,
       kFile},
      {"disk full", veldos::Call::kWrite, 1, ENOSPC, VLIBC_ERR_FILE_WRITE, kFile},
      {"I/O error on sync", veldos::Call::kFsync, 1, EIO, VLIBC_ERR_FILE_WRITE, kFile},
      {"rename refused", veldos::Call::kRename, 1, EACCES, VLIBC_ERR_FILE_WRITE, kFile},
  };
  for (const SettingsFault& c : kCases) {
    SCOPED_TRACE(c.name);
    veldtest::WriteFile(kFile, "first=\"1\"\nsecond=\"2\"\n");
    // A new one for each row, so the occurrences count from 1 again.
    veldos::FaultEnv faults;
    faults.Fail(c.call, c.nth, c.err);
    int rc;
    {
      // The inner block ends the injection before the checks, whose own file reads must not meet
      // the fault.
      veldos::ScopedEnv use(&faults);
      rc = VLIBCFileSetKeyValue(kFile, "second", "changed", "%s=\"%s\"\n");
    }
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(VLIBCErrGet(), c.code);
    EXPECT_EQ(std::string(VLIBCErrorGetSubject()), c.subject);
    EXPECT_EQ(VLIBCErrorGetErrno(), c.err);
    EXPECT_EQ(veldtest::ReadFile(kFile), "first=\"1\"\nsecond=\"2\"\n");
    std::vector<std::string> left = Entries(kDir);
    // The lock file may stay behind. Once it is taken out of the list, any name besides
    // settings.conf is a leftover temporary file.
    left.erase(std::remove(left.begin(), left.end(), "settings.conf.lock"), left.end());
    EXPECT_EQ(left, std::vector<std::string>{"settings.conf"});
  }
  // A short write is no failure: the whole file arrives.
  veldos::FaultEnv faults;
  // The writer has to go on with the rest after a write that took only part of the text.
  faults.ShortWrite(1, 3);
  veldos::ScopedEnv use(&faults);
  EXPECT_EQ(VLIBCFileSetKeyValue(kFile, "second", "changed", "%s=\"%s\"\n"), 0);
  EXPECT_EQ(veldtest::ReadFile(kFile), "first=\"1\"\nsecond=\"changed\"\n");
}

TEST_F(FaultTest, ProgramStartAndForkFailuresCarryTheirErrno) {
  veldos::FaultEnv faults;
  // Both faults are set up front. They count separately by kind of call, so the programs run first
  // do not use up the fork fault.
  faults.Fail(veldos::Call::kSpawn, 1, EAGAIN);
  faults.Fail(veldos::Call::kFork, 1, ENOMEM);
  veldos::ScopedEnv use(&faults);
  EXPECT_EQ(VLIBCExec("/bin/true", nullptr, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_EXEC_START);
  EXPECT_STREQ(VLIBCErrorGetSubject(), "/bin/true");
  EXPECT_EQ(VLIBCErrorGetErrno(), EAGAIN);
  char sentence[256];
  // The sentence joins the text for the code, the subject and the system's text for EAGAIN. The
  // call returns the text it built, so it can be used directly in an expression.
  EXPECT_STREQ(VLIBCErrorDescribe(sentence, sizeof(sentence)),
               "cannot start the program: /bin/true: Resource temporarily unavailable");
  EXPECT_EQ(VLIBCExec("/bin/true", nullptr, nullptr, nullptr, nullptr), 0) << "only one call fails";

  EXPECT_EQ(VLIBCProcFork(), -1);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_FORK);
  EXPECT_EQ(VLIBCErrorGetErrno(), ENOMEM);
}

TEST_F(FaultTest, SentencesOfFailedRuns) {
  struct Case {
    const char* script;
    const char* sentence;
  };
  // An exit status and a signal number get different wording: "exit 3" ends in (exit status 3),
  // while KILL is signal 9.
  const Case kCases[] = {
      {"exit 3", "the program failed: /etc/veld/faults/run (exit status 3)"},
      {"kill -KILL $$", "the program was killed by a signal: /etc/veld/faults/run (signal 9)"},
  };
  for (const Case& c : kCases) {
    veldtest::WriteFile("/etc/veld/faults/run", std::string("#!/bin/sh\n") + c.script + "\n", 0755);
    EXPECT_EQ(VLIBCExec("/etc/veld/faults/run", nullptr, nullptr, nullptr, nullptr), -1);
    char sentence[256];
    EXPECT_STREQ(VLIBCErrorDescribe(sentence, sizeof(sentence)), c.sentence);
  }
}

}  // namespace
