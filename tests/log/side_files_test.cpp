// The files beside a bundle archive (.sha256, .sources.json, ...): written
// whole or not at all through the OS library, so a full disk or a failing
// device leaves the old file and no temporary; read whole or refused.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>
#include <veld/os/fault_env.h>
#include <veld/os/file_io.h>

#include <algorithm>
#include <functional>

#include "log/archives/bundle_files.h"
#include "log/archives/log_names.h"
#include "log_test_support.h"

namespace {

using namespace supportform::logs;

// Strings in one file are initialised in the order they are defined, so kBase has to stay above
// kArchive, which is built from it.
const std::string kBase = std::string(kFallbackBaseRoot) + kBaseDirSuffix;
const std::string kArchive = kBase + "/" + kArchiveStem + "4242" + kArchiveSuffix;

// Sorting makes two listings equal whenever they hold the same names, whatever order EntryNames
// gives them in.
std::vector<std::string> SortedEntries(const std::string& dir) {
  std::vector<std::string> names = veldos::EntryNames(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// For a path without a slash, rfind gives npos and npos + 1 wraps to 0, so the whole string comes
// back.
std::string NameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// What the zip reports for an archive (its digest is made while it writes).
const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Each test starts with the private directory and an archive in place. The archive's content is no
// zip and kDigest is not computed from it: the digest is handed to the writer, so neither has to
// match.
class SideFilesTest : public veldtest::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    veldtest::MakeDirs(kBase, 0700);
    veldtest::WriteFile(kArchive, "PK not really a zip", 0644);
  }
};

struct SideFile {
  const char* name;
  std::string path;
  // Returns 0 when the file is in place, or -1 with the cause in errno.
  std::function<int()> write;
};

// The sources value is captured by copy because the lambda outlives this function's local.
// kArchive and kDigest live as long as the program and need no capture.
std::vector<SideFile> SideFiles() {
  Json::Value sources(Json::arrayValue);
  sources.append("system");
  return {
      {"sha256", Sha256SidecarPath(kArchive), [] { return WriteSha256Sidecar(kArchive, kDigest); }},
      {"sources", SourcesSidecarPath(kArchive),
       [sources] { return WriteSourcesSidecar(kArchive, sources, "task-1", Json::Value()); }},
  };
}

TEST_F(SideFilesTest, AFailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
  struct Fault {
    const char* name;
    veldos::Call call;
    int err;
  } faults[] = {
      {"no space on the write", veldos::Call::kWrite, ENOSPC},
      {"I/O error on the fsync", veldos::Call::kFsync, EIO},
      {"I/O error on the rename", veldos::Call::kRename, EIO},
  };
  for (const SideFile& file : SideFiles()) {
    for (const Fault& f : faults) {
      SCOPED_TRACE(std::string(file.name) + ": " + f.name);
      veldtest::WriteFile(file.path, "old content\n", 0600);
      // Taken after the old file is written, so the listing includes it and an extra name
      // afterwards can only come from the failed write.
      const std::vector<std::string> before = SortedEntries(kBase);
      veldos::FaultEnv env;
      env.Fail(f.call, 1, f.err);
      int rc, err;
      {
        veldos::ScopedEnv use(&env);
        // Two faults in a row use EIO, so without this reset a value left by the fsync run could
        // pass for the rename's.
        errno = 0;
        rc = file.write();
        // Saved while the fault environment is still in use, since ending its scope may change
        // errno.
        err = errno;
      }
      EXPECT_EQ(-1, rc);
      EXPECT_EQ(f.err, err) << "callers log the cause with %m";
      // A successful write syncs twice, so a count of 1 for the fsync fault also shows that the
      // writer stops at the first failure and neither retries nor goes on to the directory.
      EXPECT_EQ(1, env.Count(f.call)) << "the fault was met";
      EXPECT_EQ("old content\n", veldtest::ReadFile(file.path));
      EXPECT_EQ(before, SortedEntries(kBase)) << "no temporary is left";
    }
  }
}

TEST_F(SideFilesTest, AWriteIsSyncedAndReplacesAPlantedLinkWithoutFollowingIt) {
  const std::string target = kBase + "/elsewhere";
  for (const SideFile& file : SideFiles()) {
    SCOPED_TRACE(file.name);
    veldtest::WriteFile(target, "not to be touched\n", 0644);
    // symlink fails with EEXIST if the name is taken. The result is ignored because the file may
    // not be there.
    unlink(file.path.c_str());
    ASSERT_EQ(0, symlink(target.c_str(), file.path.c_str()));
    veldos::FaultEnv counting;
    {
      veldos::ScopedEnv use(&counting);
      EXPECT_EQ(0, file.write());
    }
    EXPECT_EQ(2, counting.Count(veldos::Call::kFsync)) << "the data, then the directory";
    EXPECT_EQ("not to be touched\n", veldtest::ReadFile(target));
    struct stat st;
    // lstat looks at the name itself; stat would follow a surviving link and report the regular
    // file behind it.
    ASSERT_EQ(0, lstat(file.path.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The target has mode 0644, so 0600 also shows that the new file did not take its mode from
    // there.
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_NE("", veldtest::ReadFile(file.path));
  }
  // 64 digits, two spaces, the archive's name without its directory, and a newline.
  EXPECT_EQ(64u + 2 + NameOf(kArchive).size() + 1,
            veldtest::ReadFile(Sha256SidecarPath(kArchive)).size());
  EXPECT_EQ(kDigest + "  " + NameOf(kArchive) + "\n",
            veldtest::ReadFile(Sha256SidecarPath(kArchive)));
  EXPECT_EQ(kDigest, ReadSha256Sidecar(kArchive));
  EXPECT_EQ("task-1", ReadSourcesSidecar(kArchive)["task_id"].asString());
}

// Only a digest in sha256sum's form is written: the list and a downloader
// would take anything else for the archive's.
TEST_F(SideFilesTest, ADigestThatIsNoSha256IsNotWritten) {
  const std::string path = Sha256SidecarPath(kArchive);
  // Empty, 63 digits, 65 digits, capital digits, and 63 digits with a newline. The last two are 64
  // characters long, so a check of the length alone would let them through.
  for (const std::string& hex :
       {std::string(), kDigest.substr(1), kDigest + "0", "0123456789ABCDEF" + kDigest.substr(16),
        kDigest.substr(0, 63) + "\n"}) {
    SCOPED_TRACE("digest \"" + hex + "\"");
    // Clears the name so that a file found below can only come from this call.
    unlink(path.c_str());
    errno = 0;
    EXPECT_EQ(-1, WriteSha256Sidecar(kArchive, hex));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_FALSE(veldtest::Exists(path));
  }
}

TEST_F(SideFilesTest, ASideFileIsReadWholeAndStrictOrNotAtAll) {
  const std::string hex(64, 'a');
  const std::string sha = Sha256SidecarPath(kArchive);
  const std::string sources = SourcesSidecarPath(kArchive);
  const std::string target = kBase + "/elsewhere";
  struct Case {
    const char* name;
    std::string shaText;      // "" leaves a link to `target` instead
    std::string sourcesText;  // likewise
    // An empty string means that the digest file is refused.
    std::string expectedHex;
    bool expectSources;
  } cases[] = {
      {"small files", hex + "  x.zip\n", "{\"task_id\":\"t\"}", hex, true},
      // A cut-off read would have served the first bytes as if they were all.
      {"larger than a side file may be", hex + std::string(2u << 20, ' '),
       "{\"task_id\":\"t\"}" + std::string(2u << 20, ' '), "", false},
      {"links", "", "", "", false},
      // Only what the writer makes is taken: a task id is never guessed.
      {"text after the sources", hex + "\n", "{\"task_id\":\"t\"} {\"task_id\":\"u\"}", hex, false},
      {"a comment in the sources", hex + "\n", "{\"task_id\":\"t\"} // u", hex, false},
      {"task id named twice", hex + "\n", "{\"task_id\":\"t\",\"task_id\":\"u\"}", hex, false},
  };
  veldtest::WriteFile(target, hex + "  x.zip\n{\"task_id\":\"t\"}", 0600);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto [path, text] : {std::pair{sha, c.shaText}, std::pair{sources, c.sourcesText}}) {
      // The case after "links" finds links here, and writing through one would change the target
      // instead of making a file of its own.
      unlink(path.c_str());
      if (text.empty()) {
        ASSERT_EQ(0, symlink(target.c_str(), path.c_str()));
      } else {
        veldtest::WriteFile(path, text, 0600);
      }
    }
    EXPECT_EQ(c.expectedHex, ReadSha256Sidecar(kArchive));
    // A refused read shows as a value that is not an object.
    EXPECT_EQ(c.expectSources, ReadSourcesSidecar(kArchive).isObject());
  }
}

}  // namespace
