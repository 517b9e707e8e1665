// The device's zip, checked with Debian's own unzip.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness.h"
#include "zip_helpers.h"

namespace {

// The test of an absolute source spells this path out, without its leading slash, in the names it
// expects, so a change here must be made there too.
const std::string kWork = "/tmp/zip-test";

using ziptest::Content;
using ziptest::Details;
using ziptest::Entries;
using ziptest::RunZip;
using ziptest::Zip;

// Each test gets the same tree built afresh: a repetitive log, a UTF-8 name in a subfolder, an
// empty folder and a link that leads out of the tree. Tests add files and change modes, so SetUp
// first wipes what the one before left.
class ZipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    veldtest::RemoveAll(kWork);
    std::string text;
    // 4000 lines of 32 bytes make 128000 bytes, the figure that the archive size check divides by
    // 20.
    for (int i = 0; i < 4000; ++i) text += "line of a log file that repeats\n";
    veldtest::WriteFile(kWork + "/src/txo/messages", text, 0640);
    // The literal is split because a hex escape takes in every hex digit after it: \x9f and the e
    // of "e.txt" would become one escape too large for a char.
    veldtest::WriteFile(kWork +
                            "/src/txo/sub/gr\xc3\xbc\xc3\x9f"
                            "e.txt",
                        "hello\n");
    veldtest::MakeDirs(kWork + "/src/txo/empty");
    symlink("/etc/passwd", (kWork + "/src/txo/outside").c_str());
  }
};

TEST_F(ZipTest, DeviceOptionsPackATreeRelativeToTheWorkingDirectory) {
  const std::string archive = kWork + "/debug.dat";
  ASSERT_EQ(0, RunZip({"-q", "-9", "-UN=UTF8", "-E", "-yf", "-r", archive, "./"}, kWork + "/src"));
  EXPECT_TRUE(ziptest::UnzipTestPasses(archive));
  // The whole sorted list is compared, so a missing entry fails as well as an extra one. The
  // source "./" leaves no prefix on the names and gets no entry of its own.
  EXPECT_EQ(
      (std::vector<std::string>{"txo/", "txo/empty/", "txo/messages", "txo/outside", "txo/sub/",
                                "txo/sub/gr\xc3\xbc\xc3\x9f"
                                "e.txt"}),
      Entries(archive));
  EXPECT_EQ("hello\n", Content(archive,
                               "txo/sub/gr\xc3\xbc\xc3\x9f"
                               "e.txt"));
  EXPECT_EQ(veldtest::ReadFile(kWork + "/src/txo/messages"), Content(archive, "txo/messages"));

  // The link is stored as a link to its target, not followed out of the tree.
  std::string link = Details(archive, "txo/outside");
  EXPECT_EQ('l', link[0]) << link;
  EXPECT_EQ("/etc/passwd", Content(archive, "txo/outside"));
  // Permissions kept; -9 really deflates.
  std::string messages = Details(archive, "txo/messages");
  EXPECT_EQ(0u, messages.find("-rw-r-----")) << messages;
  EXPECT_NE(std::string::npos, messages.find("defX")) << messages;
  struct stat st;
  ASSERT_EQ(0, stat(archive.c_str(), &st));
  // The limit is 6400 bytes for the whole archive, which messages alone would far exceed if it
  // were stored.
  EXPECT_LT(st.st_size, 128000 / 20);
  EXPECT_EQ('d', Details(archive, "txo/empty/")[0]);
}

// A file or folder name in another encoding than UTF-8 (Latin-1 here) is
// stored as its bytes beside the UTF-8 names, and the archive is whole.
TEST_F(ZipTest, ANameThatIsNotUtf8IsStoredAsItsBytes) {
  // The byte 0xfc cannot occur in UTF-8, so this name cannot pass as valid by chance.
  const std::string latin1 = "M\xfc\xdfig";
  veldtest::WriteFile(kWork + "/src/txo/" + latin1 + "/" + latin1 + ".log", "latin\n");
  const std::string archive = kWork + "/names.zip";
  std::string output;
  ASSERT_EQ(0, RunZip({"-q", "-9", "-UN=UTF8", "-E", "-yf", "-r", archive, "./"}, kWork + "/src",
                      &output))
      << output;
  EXPECT_TRUE(ziptest::UnzipTestPasses(archive));
  std::vector<std::string> entries = Entries(archive);
  EXPECT_NE(entries.end(), std::find(entries.begin(), entries.end(), "txo/" + latin1 + "/"));
  EXPECT_EQ("latin\n", Content(archive, "txo/" + latin1 + "/" + latin1 + ".log"));
  EXPECT_EQ("hello\n", Content(archive,
                               "txo/sub/gr\xc3\xbc\xc3\x9f"
                               "e.txt"));
}

TEST_F(ZipTest, AbsoluteSourceKeepsItsPathWithoutTheLeadingSlash) {
  const std::string archive = kWork + "/abs.zip";
  ASSERT_EQ(
      0, RunZip({"-q", "-9", "-UN=UTF8", "-E", "-yf", "-r", archive, kWork + "/src/txo/sub"}, "/"));
  EXPECT_TRUE(ziptest::UnzipTestPasses(archive));
  // The folders above sub appear only as part of the names and get no entries themselves.
  EXPECT_EQ((std::vector<std::string>{"tmp/zip-test/src/txo/sub/",
                                      "tmp/zip-test/src/txo/sub/gr\xc3\xbc\xc3\x9f"
                                      "e.txt"}),
            Entries(archive));
}

TEST_F(ZipTest, AnOldArchiveIsReplacedNotUpdated) {
  const std::string archive = kWork + "/old.zip";
  veldtest::WriteFile(kWork + "/stale/old.txt", "old\n");
  ASSERT_EQ(0, RunZip({"-q", "-r", archive, "old.txt"}, kWork + "/stale"));
  // Makes sure the old entry was there, or its absence after the second run would prove nothing.
  ASSERT_EQ((std::vector<std::string>{"old.txt"}), Entries(archive));
  ASSERT_EQ(0, RunZip({"-q", "-0", "-r", archive, "txo/sub"}, kWork + "/src"));
  EXPECT_EQ((std::vector<std::string>{"txo/sub/",
                                      "txo/sub/gr\xc3\xbc\xc3\x9f"
                                      "e.txt"}),
            Entries(archive));
  // "stor" marks an entry kept uncompressed, as -0 asks, so this entry comes from the second run.
  EXPECT_NE(std::string::npos, Details(archive,
                                       "txo/sub/gr\xc3\xbc\xc3\x9f"
                                       "e.txt")
                                   .find("stor"));
  EXPECT_TRUE(ziptest::UnzipTestPasses(archive));
}

TEST_F(ZipTest, AnythingElseOnTheCommandLineIsRefused) {
  const std::string archive = kWork + "/refused.zip";
  // The first seven have archive and source in place, so the option alone must cause the refusal.
  // The last two hold a valid option but lack both paths, or the source.
  const std::vector<std::vector<std::string>> cases = {
      {"-x", archive, "txo"},
      {"-u", archive, "txo"},
      {"-qr", archive, "txo"},
      {"-y", archive, "txo"},
      {"-10", archive, "txo"},
      {"--help", archive, "txo"},
      {"-UN=ASCII", archive, "txo"},
      {"-q"},
      {"-q", archive},
  };
  for (const auto& args : cases) {
    std::string joined;
    for (const std::string& a : args) joined += a + " ";
    EXPECT_EQ(16, RunZip(args, kWork + "/src")) << joined;
    EXPECT_FALSE(veldtest::Exists(archive)) << joined;
  }
}

TEST_F(ZipTest, UnreadableFilesAreReportedAndTheRestIsPacked) {
  veldtest::WriteFile(kWork + "/src/txo/secret", "no\n", 0000);
  veldtest::MakeDirs(kWork + "/src/txo/closed/inner");
  ASSERT_EQ(0, chmod((kWork + "/src/txo/closed").c_str(), 0000));
  // User 65534 creates the archive directly in kWork and so needs write access there, and search
  // access on src for the chdir.
  ASSERT_EQ(0, chmod(kWork.c_str(), 0777));
  ASSERT_EQ(0, chmod((kWork + "/src").c_str(), 0755));
  // As an ordinary user, for whom mode 0000 means something.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group changes first, since after setuid the process no longer has the right to change
    // it. This needs a test started as root; the parent keeps its own ids for the checks that
    // follow.
    if (setgid(65534) != 0 || setuid(65534) != 0 || chdir((kWork + "/src").c_str()) != 0) _exit(99);
    std::string zip = Zip();
    std::string archive = kWork + "/partial.zip";
    // The cast matters: execl takes variable arguments, and a bare NULL might be passed as an int
    // instead of a pointer.
    execl(zip.c_str(), zip.c_str(), "-q", "-r", "-yf", archive.c_str(), "txo", (char*)nullptr);
    _exit(98);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  // 18 also differs from 98 and 99, the child's own failures before the zip runs. The archive must
  // still be whole despite this status.
  EXPECT_EQ(18, WEXITSTATUS(status));
  EXPECT_TRUE(ziptest::UnzipTestPasses(kWork + "/partial.zip"));
  std::vector<std::string> entries = Entries(kWork + "/partial.zip");
  EXPECT_NE(entries.end(), std::find(entries.begin(), entries.end(),
                                     "txo/sub/gr\xc3\xbc\xc3\x9f"
                                     "e.txt"));
  // The closed folder can be named from txo, so it gets an entry, while inner lies behind its mode
  // and is left out.
  EXPECT_NE(entries.end(), std::find(entries.begin(), entries.end(), "txo/closed/"));
  EXPECT_EQ(entries.end(), std::find(entries.begin(), entries.end(), "txo/secret"));
  EXPECT_EQ(entries.end(), std::find(entries.begin(), entries.end(), "txo/closed/inner/"));
}

}  // namespace
