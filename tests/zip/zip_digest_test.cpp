// The archive's SHA-256 that the zip reports with its last progress line:
// made while the archive is written, it is exactly what sha256sum reads
// from the finished archive, for any tree and thread count; it costs a
// read of the file only for entries larger than the output's buffer, and a
// run that fails leaves neither an archive nor a digest.
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
#include <veld/os/env.h>

#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "archive_builder.h"
#include "harness.h"
#include "zip_helpers.h"
#include "zip_options.h"

namespace {

const std::string kWork = "/tmp/zip-digest";
const std::string kTree = kWork + "/src";
const std::string kOut = kWork + "/out";
const std::string kArchive = kOut + "/bundle.zip";
const std::string kProgress = kOut + "/bundle.zip.progress";
const size_t kPiece = 128 * 1024;         // the zip's piece size
const size_t kOutputBuffer = 256 * 1024;  // what the archive output gathers before a write

std::string LogText(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string text;
  while (text.size() < size) text += "Dec 25 22:00:00 nas smbd: " + std::to_string(rng()) + "\n";
  text.resize(size);
  return text;
}

// What sha256sum reads from `path`.
std::string Sha256Sum(const std::string& path) {
  std::string out;
  EXPECT_EQ(0, veldtest::RunProgram({"/usr/bin/sha256sum", path}, &out));
  return out.substr(0, 64);
}

// The digest on the zip's last progress line ("DONE TOTAL SHA256\n"), ""
// when the line carries none.
std::string ReportedDigest() {
  std::string line = veldtest::ReadFile(kProgress);
  unsigned long long done = 0, total = 0;
  char hex[65] = {0};
  char end = 0;
  if (sscanf(line.c_str(), "%llu %llu %64[0-9a-f]%c", &done, &total, hex, &end) != 4 ||
      end != '\n') {
    return "";
  }
  return hex;
}

struct Tree {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // path below kTree, content
};

std::vector<Tree> Trees() {
  std::vector<Tree> trees = {
      {"one small entry", {{"messages", LogText(700, 1)}}},
      {"one empty file", {{"empty", ""}}},
      {"empty files only", {{"a/empty", ""}, {"b/empty", ""}, {"c", ""}}},
      // Entries larger than the output's buffer: their local header is
      // rewritten after it went to the file.
      {"one large entry", {{"big.log", LogText(6 * kOutputBuffer + 5, 2)}}},
      {"large entries that do not compress",
       {{"core/a", ziptest::RandomBytes(3 * kPiece + 1, 3)},
        {"core/b", ziptest::RandomBytes(kOutputBuffer - 40, 4)},
        {"core/c", ziptest::RandomBytes(kOutputBuffer + 40, 5)},
        {"logs/after", LogText(300, 6)}}},
      {"small and large mixed",
       {{"a.log", LogText(kPiece - 1, 7)},
        {"b.bin", ziptest::RandomBytes(2 * kOutputBuffer, 8)},
        {"c.log", LogText(1, 9)},
        {"d/e.log", LogText(kPiece + 1, 10)},
        {"d/f", ""}}},
  };
  Tree many{"many small entries", {}};
  for (int i = 0; i < 1500; ++i) {
    many.files.push_back({"d" + std::to_string(i % 30) + "/f" + std::to_string(i),
                          LogText(static_cast<size_t>(50 + (i * 37) % 3000), 100 + i)});
  }
  trees.push_back(many);
  return trees;
}

void WriteTree(const Tree& tree) {
  veldtest::RemoveAll(kWork);
  veldtest::MakeDirs(kOut);
  veldtest::MakeDirs(kTree);
  for (const auto& [path, content] : tree.files) veldtest::WriteFile(kTree + "/" + path, content);
}

class ZipDigestTest : public ::testing::Test {
 protected:
  void TearDown() override {
    ziptest::SetZipThreads(0);
    unsetenv("VELD_ZIP_PROGRESS");
  }
};

TEST_F(ZipDigestTest, ReportedDigestIsWhatSha256sumReadsForEveryTreeAndThreadCount) {
  for (const Tree& tree : Trees()) {
    WriteTree(tree);
    for (int threads : {1, 2, 15}) {
      SCOPED_TRACE(std::string(tree.name) + ", " + std::to_string(threads) + " threads");
      ziptest::SetZipThreads(threads);
      unlink(kArchive.c_str());
      std::string output;
      ASSERT_EQ(0, ziptest::RunZip({"-q", "-9", "-UN=UTF8", "-E", "-yf", "-r", kArchive, "./"},
                                   kTree, &output, {"VELD_ZIP_PROGRESS=" + kProgress}))
          << output;
      EXPECT_TRUE(ziptest::UnzipTestPasses(kArchive));
      std::string reported = ReportedDigest();
      EXPECT_EQ(64u, reported.size()) << veldtest::ReadFile(kProgress);
      EXPECT_EQ(Sha256Sum(kArchive), reported);
    }
  }
}

// Counts what is read back from, and fails writes or reads of, the
// archive's temporary file ("bundle.zip.XXXXXX"), told by its path: the
// inputs are read on other threads at the same time.
class ArchiveFileEnv : public veldos::EnvWrapper {
 public:
  void FailWrites(int err) { writeError_ = err; }
  void FailReadBack(int err) { readError_ = err; }
  long long readBack() const { return readBack_; }

  ssize_t Pread(int fd, void* buf, size_t size, off_t offset) override {
    if (!IsArchiveTemporary(fd)) return EnvWrapper::Pread(fd, buf, size, offset);
    if (readError_ != 0) {
      errno = readError_;
      return -1;
    }
    ssize_t n = EnvWrapper::Pread(fd, buf, size, offset);
    if (n > 0) readBack_ += n;
    return n;
  }
  ssize_t Write(int fd, const void* buf, size_t size) override {
    // The first write that starts past the first buffer: the middle of the
    // archive.
    if (writeError_ != 0 && IsArchiveTemporary(fd) && lseek(fd, 0, SEEK_CUR) > 0) {
      errno = writeError_;
      return -1;
    }
    return EnvWrapper::Write(fd, buf, size);
  }

 private:
  static bool IsArchiveTemporary(int fd) {
    char link[PATH_MAX];
    ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof(link) - 1);
    if (n <= 0) return false;
    std::string path(link, static_cast<size_t>(n));
    return path.compare(0, kArchive.size() + 1, kArchive + ".") == 0 && path != kProgress &&
           path.compare(0, kProgress.size(), kProgress) != 0;
  }

  int writeError_ = 0;
  int readError_ = 0;
  std::atomic<long long> readBack_{0};
};

// The builder in this process with the device's options and the progress
// channel on; its exit status.
int BuildInProcess(veldos::Env* env) {
  veldzip::ZipOptions options;
  std::string parseError;
  EXPECT_TRUE(veldzip::ParseZipOptions({"-q", "-9", "-UN=UTF8", "-E", "-yf", "-r", kArchive, kTree},
                                       &options, &parseError));
  setenv("VELD_ZIP_PROGRESS", kProgress.c_str(), 1);
  veldzip::ArchiveBuilder builder(options);
  veldos::ScopedEnv use(env);
  return builder.Run();
}

// Bytes are hashed once; only an entry whose header went to the file
// before libzip rewrote it is read back: one larger than the buffer, or a
// small one that a buffer write cut (at most one per buffer write: the
// small tree's archive takes about 2.5, its largest entry about 3.1 KB).
TEST_F(ZipDigestTest, OnlyEntriesLargerThanTheBufferAreReadBack) {
  struct Case {
    const char* tree;
    long long leastReadBack;  // bytes
    long long mostReadBack;
  } cases[] = {
      {"many small entries", 0, 3 * 3200},
      {"empty files only", 0, 0},
      {"one large entry", 1, 1 << 20},
      {"large entries that do not compress", static_cast<long long>(3 * kPiece),
       static_cast<long long>(3 * kPiece + 2 * kOutputBuffer + 3 * kOutputBuffer)},
  };
  std::vector<Tree> trees = Trees();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tree);
    for (const Tree& tree : trees) {
      if (tree.name == std::string(c.tree)) WriteTree(tree);
    }
    ArchiveFileEnv env;
    ASSERT_EQ(veldzip::kZipOk, BuildInProcess(&env));
    EXPECT_EQ(Sha256Sum(kArchive), ReportedDigest());
    EXPECT_LE(c.leastReadBack, env.readBack());
    EXPECT_GE(c.mostReadBack, env.readBack());
  }
}

TEST_F(ZipDigestTest, AFailedRunLeavesNeitherArchiveNorDigest) {
  struct Case {
    const char* name;
    int writeError;
    int readError;
  } cases[] = {
      {"no space in the middle of the archive", ENOSPC, 0},
      {"the written file cannot be read back", 0, EIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteTree(Trees()[3]);  // one large entry: it is read back
    ArchiveFileEnv env;
    env.FailWrites(c.writeError);
    env.FailReadBack(c.readError);
    EXPECT_EQ(veldzip::kZipCannotWrite, BuildInProcess(&env));
    EXPECT_FALSE(veldtest::Exists(kArchive));
    EXPECT_EQ("", ReportedDigest()) << veldtest::ReadFile(kProgress);
    EXPECT_EQ(std::vector<std::string>{"bundle.zip.progress"}, ziptest::Listing(kOut))
        << "no temporary is left";
  }
}

}  // namespace
