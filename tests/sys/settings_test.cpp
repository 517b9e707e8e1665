// Settings files: reading forms, writes that keep everything else, refusals,
// concurrent writers and writers killed mid-write.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <veld/sys.h>

#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

// Runs the settings calls against real files and checks both what they return and the exact bytes
// they leave on disk. Reads go through Read, which hands back the raw result next to the value;
// after writes, the whole file or single keys are read back. The fixture empties /etc/veld before
// each test, so a test starts from the files it writes itself. The tests of concurrent and killed
// writers fork real processes, because each update must hold up against other processes.
const char kFile[] = "/etc/veld/sys-settings-test.conf";

// The call's own return value goes out through result, because an empty value (1) and an absent
// key (0) both give an empty string. The buffer starts full of 'X', so that zeroed memory cannot
// stand in for a terminator the call left out.
std::string Read(const char* file, const char* key, size_t size, int* result) {
  std::vector<char> buf(size + 1, 'X');
  *result = VLIBCFileGetKeyValue(file, key, buf.data(), size, 0);
  return *result > 0 ? std::string(buf.data()) : std::string();
}

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    veldtest::RemoveAll("/etc/veld");
    veldtest::MakeDirs("/etc/veld");
  }
};

TEST_F(SettingsTest, ReadsEveryLineForm) {
  veldtest::WriteFile(kFile,
                      "plain=value\n"
                      "quoted=\"quoted value\"\n"
                      "empty=\n"
                      "emptyquoted=\"\"\n"
                      "inner=\"a\"b\"\n"
                      "onequote=\"open\n"
                      "not a setting line\n"
                      "# comment=text\n"
                      "crlf=\"dos\"\r\n"
                      "dup=first\n"
                      "dup=second\n"
                      "last=\"no line feed\"");
  // The result is the value's length plus 1, which keeps 0 free for an absent key: "quoted value"
  // has 12 characters and gives 13. One outer pair of quotes is taken off, so "a"b" reads as a"b,
  // while a lone opening quote stays in the value. Of two equal keys the first wins.
  struct Case {
    const char* key;
    int result;
    const char* value;
  } cases[] = {
      {"plain", 6, "value"},
      {"quoted", 13, "quoted value"},
      {"empty", 1, ""},
      {"emptyquoted", 1, ""},
      {"inner", 4, "a\"b"},
      {"onequote", 6, "\"open"},
      {"crlf", 4, "dos"},
      {"dup", 6, "first"},
      {"last", 13, "no line feed"},
      {"absent", 0, ""},
      {"not a setting line", 0, ""},
      {"comment", 0, ""},
  };
  for (const Case& c : cases) {
    int result = 0;
    std::string value = Read(kFile, c.key, 1024, &result);
    EXPECT_EQ(c.result, result) << c.key;
    EXPECT_EQ(c.value, value) << c.key;
  }
}

TEST_F(SettingsTest, CutsLongValuesToTheBuffer) {
  veldtest::WriteFile(kFile, "k=\"0123456789\"\n");
  int result = 0;
  // A size of 4 leaves room for three characters and the terminator; a result larger than the
  // buffer tells the caller that the value was cut.
  EXPECT_EQ("012", Read(kFile, "k", 4, &result));
  EXPECT_EQ(11, result);  // the whole value's length + 1
}

TEST_F(SettingsTest, UnreadableFileIsAFailureWithErrorState) {
  veldtest::MakeDirs("/etc/veld/a-directory");
  // Opening a directory read-only succeeds on Linux, so the second file needs more than a check of
  // open, yet must give the same error.
  for (const char* file : {"/etc/veld/missing.conf", "/etc/veld/a-directory"}) {
    // The previous round left an error behind and success does not clear it, so without this reset
    // the checks could pass on the old state.
    VLIBCErrSet(VLIBC_ERR_NONE, nullptr, 0);
    int result = 0;
    Read(file, "k", 64, &result);
    EXPECT_LT(result, 0) << file;
    EXPECT_EQ(VLIBC_ERR_FILE_OPEN, VLIBCErrGet()) << file;
    EXPECT_NE(nullptr, VLIBCErrorGetFile()) << file;
    EXPECT_GT(VLIBCErrorGetLine(), 0) << file;
    EXPECT_EQ(0, VLIBCFileCheckKeyValue(file, "k", "", 0)) << file;
  }
}

TEST_F(SettingsTest, ErrorStateBelongsToTheThreadAndSurvivesSuccess) {
  VLIBCErrSet(0x1234, "here.cpp", 7);
  veldtest::WriteFile(kFile, "k=v\n");
  int result = 0;
  Read(kFile, "k", 64, &result);  // succeeds: state untouched
  std::thread other([] {
    int r = 0;
    Read("/etc/veld/missing.conf", "k", 64, &r);
    EXPECT_EQ(VLIBC_ERR_FILE_OPEN, VLIBCErrGet());
  });
  other.join();
  EXPECT_EQ(0x1234, VLIBCErrGet());
  EXPECT_STREQ("here.cpp", VLIBCErrorGetFile());
  EXPECT_EQ(7, VLIBCErrorGetLine());
}

// The whole value must match: "ye" and "yes " both miss "yes". An absent key does not match the
// empty value, but a key stored as "" does.
TEST_F(SettingsTest, CheckKeyValueComparesExactly) {
  veldtest::WriteFile(kFile, "on=\"yes\"\noff=no\nempty=\"\"\n");
  struct Case {
    const char* key;
    const char* value;
    int expected;
  } cases[] = {
      {"on", "yes", 1},  {"on", "ye", 0},  {"on", "yes ", 0}, {"off", "no", 1},
      {"off", "yes", 0}, {"empty", "", 1}, {"absent", "", 0}, {"absent", "yes", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, VLIBCFileCheckKeyValue(kFile, c.key, c.value, 0) != 0 ? 1 : 0)
        << c.key << "=" << c.value;
  }
}

TEST_F(SettingsTest, WriteReplacesOneLineAndKeepsTheRest) {
  // The first key line is replaced where it stands and the later duplicate is dropped. The last
  // line has no line feed; it must gain one before added=x follows, or the two settings would
  // merge. Mode 0600 differs from a new file's 0644, so it must be carried over.
  veldtest::WriteFile(kFile, "# settings\nfirst=1\nkey=\"old\"\nfree text\nkey=dup\nlast=2", 0600);
  ASSERT_EQ(0, VLIBCFileSetKeyValue(kFile, "key", "new value", "%s=\"%s\"\n"));
  ASSERT_EQ(0, VLIBCFileSetKeyValue(kFile, "added", "x", "%s=%s\n"));
  EXPECT_EQ("# settings\nfirst=1\nkey=\"new value\"\nfree text\nlast=2\nadded=x\n",
            veldtest::ReadFile(kFile));
  struct stat st;
  ASSERT_EQ(0, stat(kFile, &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
}

TEST_F(SettingsTest, WriteCreatesAMissingFile) {
  // Under this mask a plain create with 0644 would end as 0600, so the mode expected below holds
  // only if the writer sets it regardless of the mask.
  mode_t old = umask(077);
  ASSERT_EQ(0, VLIBCFileSetKeyValue(kFile, "k", "v", "%s=\"%s\"\n"));
  umask(old);
  EXPECT_EQ("k=\"v\"\n", veldtest::ReadFile(kFile));
  struct stat st;
  ASSERT_EQ(0, stat(kFile, &st));
  EXPECT_EQ(0644u, st.st_mode & 07777);
}

TEST_F(SettingsTest, InfoWritesTheSystemSettingsInQuotedForm) {
  veldtest::WriteFile(VELD_INFO_CONF, "ver=\"1.0\"\n");
  ASSERT_EQ(0, VLIBCINFOSetKeyValue("kern_log_max", "yes"));
  ASSERT_EQ(0, VLIBCINFOSetKeyValue("support_channel_expire", ""));
  EXPECT_EQ("ver=\"1.0\"\nkern_log_max=\"yes\"\nsupport_channel_expire=\"\"\n",
            veldtest::ReadFile(VELD_INFO_CONF));
  EXPECT_NE(0, VLIBCFileCheckKeyValue(VELD_INFO_CONF, "kern_log_max", "yes", 0));
}

// A refusal must leave the file byte for byte as it was. A line feed in a value would add a
// setting of its own, here evil=1. The format follows printf rules and has to take exactly the two
// strings passed: %d would misread a pointer, a third %s would read an argument that is not there,
// and %n would write to memory.
TEST_F(SettingsTest, RefusesLineBreaksBadKeysAndBadFormats) {
  const std::string before = "k=\"v\"\n";
  struct Case {
    const char* name;
    const char* key;
    const char* value;
    const char* format;
  } cases[] = {
      {"line feed in value", "k", "a\nevil=1", "%s=\"%s\"\n"},
      {"carriage return in value", "k", "a\rb", "%s=\"%s\"\n"},
      {"line feed in key", "k\nevil", "v", "%s=\"%s\"\n"},
      {"equals sign in key", "a=b", "v", "%s=\"%s\"\n"},
      {"empty key", "", "v", "%s=\"%s\"\n"},
      {"blank before key", " k", "other", "%s=\"%s\"\n"},
      {"blank after key", "k ", "other", "%s=\"%s\"\n"},
      {"tab after key", "k\t", "other", "%s=\"%s\"\n"},
      {"integer conversion", "k", "v", "%s=%d\n"},
      {"one string", "k", "v", "%s\n"},
      {"three strings", "k", "v", "%s=%s%s\n"},
      {"store conversion", "k", "v", "%n%s=%s\n"},
      {"trailing percent", "k", "v", "%s=%s%"},
      {"second line", "k", "v", "%s=%s\nevil=1\n"},
      {"width", "k", "v", "%5s=%s\n"},
  };
  for (const Case& c : cases) {
    veldtest::WriteFile(kFile, before);
    EXPECT_LT(VLIBCFileSetKeyValue(kFile, c.key, c.value, c.format), 0) << c.name;
    EXPECT_NE(VLIBC_ERR_NONE, VLIBCErrGet()) << c.name;
    EXPECT_EQ(before, veldtest::ReadFile(kFile)) << c.name;
  }
  EXPECT_LT(VLIBCINFOSetKeyValue("k", "two\nlines"), 0);
}

TEST_F(SettingsTest, AcceptedFormatsWriteTheirLineForm) {
  struct Case {
    const char* format;
    const char* line;
  } cases[] = {
      {"%s=\"%s\"\n", "k=\"v\"\n"},
      {"%s=%s\n", "k=v\n"},
      {"%s=\"%s\"", "k=\"v\"\n"},
      {"%s=%%%s\n", "k=%v\n"},
  };
  for (const Case& c : cases) {
    // Without an old file the comparison covers everything the format produced, including the line
    // feed added when the format has none.
    veldtest::RemoveAll(kFile);
    ASSERT_EQ(0, VLIBCFileSetKeyValue(kFile, "k", "v", c.format)) << c.format;
    EXPECT_EQ(c.line, veldtest::ReadFile(kFile)) << c.format;
  }
}

// Each write must keep the lines other processes added, so overlapping updates without a lock
// would lose keys. The 32 writers add 4 keys each, 128 in all, with values tied to their keys:
// writer 3 in round 2 stores "value 302".
TEST_F(SettingsTest, ConcurrentWritersInManyProcessesLoseNoKey) {
  const int kWriters = 32;
  const int kRounds = 4;
  veldtest::WriteFile(kFile, "keep=\"me\"\n");
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      for (int r = 0; r < kRounds; ++r) {
        std::string key = "writer" + std::to_string(w) + "_" + std::to_string(r);
        std::string value = "value " + std::to_string(w * 100 + r);
        if (VLIBCFileSetKeyValue(kFile, key.c_str(), value.c_str(), "%s=\"%s\"\n") != 0) {
          ++failures;
        }
      }
      // A failure recorded in the child's memory would not reach the parent, so the exit status
      // carries it. _exit also keeps the child out of the parent's part of the test.
      _exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ("me", veldtest::SettingsValue(kFile, "keep"));
  for (int w = 0; w < kWriters; ++w) {
    for (int r = 0; r < kRounds; ++r) {
      std::string key = "writer" + std::to_string(w) + "_" + std::to_string(r);
      EXPECT_EQ("value " + std::to_string(w * 100 + r), veldtest::SettingsValue(kFile, key)) << key;
    }
  }
}

TEST_F(SettingsTest, AWriterKilledMidWriteLeavesAWholeFile) {
  std::string initial;
  for (int i = 0; i < 300; ++i) {
    initial += "key" + std::to_string(i) + "=\"" + std::string(40, 'a' + i % 26) + "\"\n";
  }
  veldtest::WriteFile(kFile, initial);
  for (int round = 0; round < 12; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (long n = 0;; ++n) {
        VLIBCFileSetKeyValue(kFile, "counter", std::to_string(n).c_str(), "%s=\"%s\"\n");
      }
    }
    // The delay grows from 2000 to 20700 microseconds over the 12 rounds, so the kill lands at
    // different points of the writer's endless loop.
    usleep(static_cast<useconds_t>(2000 + round * 1700));
    kill(pid, SIGKILL);
    // The file is read only after the writer is known to be gone, as kill does not wait for it.
    waitpid(pid, nullptr, 0);
    for (int i = 0; i < 300; ++i) {
      std::string key = "key" + std::to_string(i);
      ASSERT_EQ(std::string(40, 'a' + i % 26), veldtest::SettingsValue(kFile, key))
          << "round " << round << " " << key;
    }
  }
  // The dead writer's lock went with it.
  EXPECT_EQ(0, VLIBCFileSetKeyValue(kFile, "after", "yes", "%s=\"%s\"\n"));
  EXPECT_EQ("yes", veldtest::SettingsValue(kFile, "after"));
}

// The key must come from the named section: performance under [other] gives 0 and does not fall
// back to [common]. Blanks around the equals sign and the quotes are dropped, so "Performance"
// gives 11 + 1 = 12.
TEST_F(SettingsTest, SectionValuesComeFromTheirSection) {
  const char kStrings[] = "/etc/veld/strings";
  veldtest::WriteFile(kStrings,
                      "[common]\nperformance=Common\n"
                      "[rsrcmonitor]\n; note\nperformance = \"Performance\"\ncpu=CPU\n"
                      "[other]\nmissing_here=1\n");
  struct Case {
    const char* section;
    const char* key;
    int result;
    const char* value;
  } cases[] = {
      {"rsrcmonitor", "performance", 12, "Performance"},
      {"common", "performance", 7, "Common"},
      {"rsrcmonitor", "cpu", 4, "CPU"},
      {"other", "performance", 0, ""},
      {"absent", "performance", 0, ""},
  };
  for (const Case& c : cases) {
    char buf[256] = {0};
    EXPECT_EQ(c.result, VLIBCFileGetSectionValue(kStrings, c.section, c.key, buf, sizeof(buf)))
        << c.section << "/" << c.key;
    EXPECT_STREQ(c.value, buf) << c.section << "/" << c.key;
  }
  char buf[8] = {0};
  EXPECT_LT(VLIBCFileGetSectionValue("/etc/veld/none", "a", "b", buf, sizeof(buf)), 0);
}

}  // namespace
