// Free-space test, choice of the temporary base and zip packing, on real
// tmpfs volumes with the device's /usr/bin/zip.
#include "log/archive.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log_test_support.h"

namespace {

using logtest::LogContains;
using logtest::ZipFileEntries;
using supportform::logs::kZipProgram;

class ArchiveTest : public veldtest::DeviceTest {};

const unsigned long long kMiB = 1024ULL * 1024ULL;

TEST_F(ArchiveTest, FreeSpaceThresholdIsInclusive) {
  // tmpfs counts in 4 KiB blocks, so one block below the threshold is the
  // closest "too small" a real file system offers here.
  const std::string dir = "/mnt/freespace";
  veldtest::MakeDirs(dir);
  // With 64 MiB the mount starts well above the 26214400-byte (25 MiB) threshold, so every row is
  // reached by filling.
  MountTmpfs(dir, 64 * kMiB);
  struct Case {
    unsigned long long left;
    int expected;
  } cases[] = {
      {26214400ULL + 4096, 0}, {26214400ULL, 0}, {26214400ULL - 4096, -1}};  // fills only add
  for (const Case& c : cases) {
    // The trace names the row by its free bytes, since the rows differ in nothing else that a
    // failure would show.
    SCOPED_TRACE(c.left);
    // Cleared each round, because the last check also demands that the message is absent when the
    // space suffices.
    Log().Clear();
    FillTo(dir, c.left);
    EXPECT_EQ(c.expected, CheckFreeSpace(dir));
    // For the last row 26214400 - 4096 = 26210304, so the message has to read "/mnt/freespace size
    // = 26210304 < 26214400".
    std::string small = dir + " size = " + std::to_string(c.left) + " < 26214400";
    EXPECT_EQ(c.expected != 0, Log().Has(small)) << Log().Dump();
  }
}

TEST_F(ArchiveTest, FreeSpaceOfMissingPathFails) {
  // A path that cannot be examined gives the same -1 as a full one, so the log text is what tells
  // the two apart. The spelling "faild" is matched as the program writes it.
  EXPECT_EQ(-1, CheckFreeSpace("/no/such/dir"));
  EXPECT_TRUE(Log().Has("/no/such/dir faild")) << Log().Dump();
}

TEST_F(ArchiveTest, BaseIsFirstCandidateWithRoom) {
  struct Case {
    const char* name;
    int volumeType;  // 0: no volume
    unsigned long long volumeLeft;
    bool rootSmall;
    const char* expected;
    const char* expectedLog;  // "" for none
  } cases[] = {
      {"data volume", 1, 40 * kMiB, false, "/volume1/@tmp", ""},
      {"volume type 7", 7, 40 * kMiB, false, "/volume1/@tmp", ""},
      {"volume type 4 skipped", 4, 40 * kMiB, false, "/root/@tmp", ""},
      {"full volume", 1, 1 * kMiB, false, "/root/@tmp", ""},
      {"no volume, /root before a larger /tmp", 0, 0, false, "/root/@tmp", ""},
      {"/root too small", 0, 0, true, "/tmp/@tmp", "/root size = "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();  // unmounts what the previous case mounted
    SetUp();
    // Type 0 mounts nothing, which leaves /volume1 out of the choice. Otherwise the volume is
    // filled down to the row's figure: 40 MiB is above the 25 MiB threshold, 1 MiB below it.
    if (c.volumeType) {
      MountVolume(1, 64 * kMiB, c.volumeType);
      FillTo("/volume1", c.volumeLeft);
    }
    // Even an empty 8 MiB file system is below the threshold, so no filling is needed to rule
    // /root out.
    if (c.rootSmall) MountTmpfs("/root", 8 * kMiB);
    std::string out = "unchanged";
    EXPECT_EQ(0, GetAttachTmpDir(out));
    EXPECT_EQ(c.expected, out);
    // Rows with an empty text make no demand on the log; they do not assert that it stayed silent.
    if (c.expectedLog[0]) {
      EXPECT_TRUE(LogContains(c.expectedLog)) << Log().Dump();
    }
  }
}

TEST_F(ArchiveTest, NoBaseLeavesOutUnchanged) {
  // Both fallbacks are too small and no volume is mounted, so each candidate is refused in turn
  // and the log names both before the final error.
  MountTmpfs("/root", 8 * kMiB);
  MountTmpfs("/tmp", 8 * kMiB);
  std::string out = "unchanged";
  EXPECT_EQ(-1, GetAttachTmpDir(out));
  EXPECT_EQ("unchanged", out);
  EXPECT_TRUE(LogContains("/root size = ")) << Log().Dump();
  EXPECT_TRUE(LogContains("/tmp size = ")) << Log().Dump();
  EXPECT_TRUE(Log().HasUnit("main", "cant find enough space to attach log")) << Log().Dump();
}

class CompressTest : public veldtest::DeviceTest {
 protected:
  // The base set-up runs first, then leftovers of an earlier test go. The destination has to be
  // absent at the start: symlink() in the dangling link test would fail on an existing name.
  void SetUp() override {
    DeviceTest::SetUp();
    veldtest::RemoveAll(kSrc);
    veldtest::RemoveAll(kDst);
    veldtest::WriteFile(std::string(kSrc) + "/txo/messages", "boot\n");
    veldtest::WriteFile(std::string(kSrc) + "/pkg/app.log", "app\n");
  }
  static constexpr const char* kSrc = "/root/compress/SupportFormAttach42";
  static constexpr const char* kDst = "/root/compress/SupportFormAttach42.zip";
};

TEST_F(CompressTest, EntriesAreRelativeAndArchiveIsPrivate) {
  // Relative entry names come from entering the source directory. The working directory belongs to
  // the whole process, so it has to be the same after the call as before it.
  char before[PATH_MAX];
  ASSERT_TRUE(getcwd(before, sizeof(before)));
  ASSERT_EQ(0, CompressArchive(kDst, kSrc));
  EXPECT_EQ((std::vector<std::string>{"pkg/app.log", "txo/messages"}), ZipFileEntries(kDst));
  EXPECT_EQ("boot\n", logtest::ZipEntryText(kDst, "txo/messages"));
  struct stat st;
  ASSERT_EQ(0, stat(kDst, &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  char after[PATH_MAX];
  ASSERT_TRUE(getcwd(after, sizeof(after)));
  EXPECT_STREQ(before, after);
}

TEST_F(CompressTest, OldArchiveNeverLeaksIntoNewOne) {
  // zip adds to an archive that already exists, so unless the first one is removed, stale.log
  // would show up beside the two entries of the second run.
  veldtest::WriteFile("/root/compress/old/stale.log", "old\n");
  ASSERT_EQ(0, CompressArchive(kDst, "/root/compress/old"));
  ASSERT_EQ(0, CompressArchive(kDst, kSrc));
  EXPECT_EQ((std::vector<std::string>{"pkg/app.log", "txo/messages"}), ZipFileEntries(kDst));
}

TEST_F(CompressTest, DanglingLinkAtDestinationIsReplacedNotFollowed) {
  ASSERT_EQ(0, symlink("/root/compress/elsewhere.zip", kDst));
  ASSERT_EQ(0, CompressArchive(kDst, kSrc));
  EXPECT_FALSE(veldtest::Exists("/root/compress/elsewhere.zip"));
  struct stat st;
  // lstat looks at the name itself. stat would follow a link left there and could not tell it from
  // a regular file.
  ASSERT_EQ(0, lstat(kDst, &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(CompressTest, SourceThatCannotBeEnteredIsZippedWithItsFullPath) {
  // A source that is no directory cannot be entered; zip then gets the
  // source as given and the entry carries its path.
  const std::string file = "/root/compress/single.log";
  veldtest::WriteFile(file, "one\n");
  ASSERT_EQ(0, CompressArchive(kDst, file));
  EXPECT_EQ((std::vector<std::string>{"root/compress/single.log"}), ZipFileEntries(kDst));
}

TEST_F(CompressTest, UnreadableWorkingDirectoryFallsBackToFullPaths) {
  char before[PATH_MAX];
  ASSERT_TRUE(getcwd(before, sizeof(before)));
  veldtest::MakeDirs("/root/compress/gone");
  // Removing the directory the process stands in makes getcwd fail with ENOENT, the error text
  // expected in the log below.
  ASSERT_EQ(0, chdir("/root/compress/gone"));
  ASSERT_EQ(0, rmdir("/root/compress/gone"));
  // The result is kept and checked after the return to the old directory. An ASSERT that failed in
  // between would leave the test at once, with the process still in the removed directory for the
  // tests after it.
  int ret = CompressArchive(kDst, kSrc);
  ASSERT_EQ(0, chdir(before));
  ASSERT_EQ(0, ret);
  EXPECT_TRUE(Log().HasUnit(
      "main", "getcwd failed when compress archive, errmsg = No such file or directory"))
      << Log().Dump();
  // With no directory to return to, the source is not entered. zip stores the absolute path
  // without its leading slash, so /root/compress/... becomes root/compress/...
  EXPECT_EQ((std::vector<std::string>{"root/compress/SupportFormAttach42/pkg/app.log",
                                      "root/compress/SupportFormAttach42/txo/messages"}),
            ZipFileEntries(kDst));
}

TEST_F(CompressTest, ZipFailureIsReported) {
  struct Case {
    const char* name;
    const char* zipScript;  // "" keeps the device's zip
    const char* src;
    const char* logPart;
  } cases[] = {
      {"missing source", "", "/root/compress/none", "ret = [-1][0x"},
      {"zip exits non-zero", "#!/bin/sh\necho partial > \"$7\"\nexit 12\n", kSrc,
       "ret = [-1][0x3001 "},
      {"zip cannot start", "not a program\n", kSrc, "ret = [-1][0x3000 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Log().Clear();
    // Declared inside the loop, so one row's replacement program is gone before the next row
    // begins.
    std::unique_ptr<logtest::BindMount> zip;
    // A text starting with "#!" is written executable and does run. The other gets mode 0644, and
    // without any execute bit starting it fails even for root.
    if (c.zipScript[0]) {
      veldtest::WriteFile("/root/fake-zip", c.zipScript,
                          std::string(c.zipScript).rfind("#!", 0) == 0 ? 0755 : 0644);
      zip.reset(new logtest::BindMount("/root/fake-zip", kZipProgram));
    }
    EXPECT_EQ(-1, CompressArchive(kDst, c.src));
    EXPECT_TRUE(LogContains(std::string("fail to zip attachment ") + kDst + ", " + c.logPart))
        << Log().Dump();
  }
}

}  // namespace
