// The device's zip on many threads: the same bytes for any thread count,
// archives that unzip and Python's zipfile read back, entries past 4 GiB,
// failures that leave no archive, and the progress file.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "file_holder.h"
#include "harness.h"
#include "zip_helpers.h"

namespace {

const std::string kWork = "/tmp/zip-parallel";
const std::string kTree = kWork + "/src";
const std::vector<std::string> kDeviceOptions = {"-q", "-9", "-UN=UTF8", "-E", "-yf", "-r"};
const size_t kPiece = 128 * 1024;  // the zip's piece size, so cases sit on its edges

std::string LogText(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  const char* words[] = {"kernel:", "eth0", "link", "up", "md2:", "resync", "done", "smart"};
  std::string text;
  while (text.size() < size) {
    text += "Dec 22 12:00:" + std::to_string(rng() % 60) + " nas";
    for (int w = 0; w < 6; ++w) text += std::string(" ") + words[rng() % 8];
    text += " " + std::to_string(rng()) + "\n";
  }
  text.resize(size);
  return text;
}

std::vector<std::string> DeviceArgs(const std::string& archive, const std::string& source) {
  std::vector<std::string> args = kDeviceOptions;
  args.push_back(archive);
  args.push_back(source);
  return args;
}

// Packs `tree` on each of `threadCounts` (the first one first) into
// PREFIX<threads>.zip: every archive passes unzip -t, the first reads back
// as the tree in Python's zipfile, and all have the first one's bytes.
void ExpectSameBytesAtEveryThreadCount(const std::string& tree, const std::string& prefix,
                                       std::initializer_list<int> threadCounts) {
  std::string reference;
  for (int threads : threadCounts) {
    ziptest::SetZipThreads(threads);
    std::string archive = prefix + std::to_string(threads) + ".zip";
    ASSERT_EQ(0, ziptest::RunZip(DeviceArgs(archive, "./"), tree)) << threads;
    EXPECT_TRUE(ziptest::UnzipTestPasses(archive)) << threads;
    std::string bytes = veldtest::ReadFile(archive);
    if (reference.empty()) {
      reference = bytes;
      EXPECT_EQ("", ziptest::PythonMismatch(archive, tree));
    } else {
      EXPECT_TRUE(bytes == reference) << threads << " threads differ from the first";
    }
  }
}

class ZipParallelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    veldtest::RemoveAll(kWork);
    ziptest::SetZipThreads(0);
    // Sizes around the piece edges, a file of many pieces, incompressible
    // data in one and in several pieces, an empty file, a link.
    const size_t sizes[] = {0, 1, kPiece - 1, kPiece, kPiece + 1, 3 * kPiece, 2500000};
    for (size_t i = 0; i < sizeof(sizes) / sizeof(sizes[0]); ++i) {
      veldtest::WriteFile(kTree + "/logs/log" + std::to_string(i), LogText(sizes[i], i), 0640);
    }
    veldtest::WriteFile(kTree + "/core/random-small", ziptest::RandomBytes(5000, 1));
    veldtest::WriteFile(kTree + "/core/random-large", ziptest::RandomBytes(3 * kPiece + 77, 2),
                        0600);
    veldtest::MakeDirs(kTree + "/empty");
    ASSERT_EQ(0, symlink("../logs/log6", (kTree + "/core/latest").c_str()));
  }
  void TearDown() override { ziptest::SetZipThreads(0); }
};

TEST_F(ZipParallelTest, AnyThreadCountGivesTheSameBytesThatReadersAccept) {
  ExpectSameBytesAtEveryThreadCount(kTree, kWork + "/t", {1, 2, 3, 15});
  const std::string archive = kWork + "/t1.zip";
  EXPECT_EQ('l', ziptest::Details(archive, "core/latest")[0]);
  EXPECT_EQ("../logs/log6", ziptest::Content(archive, "core/latest"));
  EXPECT_EQ(0u, ziptest::Details(archive, "core/random-large").find("-rw-------"));
  EXPECT_NE(std::string::npos, ziptest::Details(archive, "logs/log6").find("defX"));
  // What deflate cannot shrink in one piece is stored, as Info-ZIP does.
  EXPECT_NE(std::string::npos, ziptest::Details(archive, "core/random-small").find("stor"));
  EXPECT_NE(std::string::npos, ziptest::Details(archive, "logs/log0").find("stor"));
}

// A tree of many small files, as a bundle of small logs is, with a few
// files of several pieces among them: threads take runs of small files and
// read them at once, and the archive must not depend on how they fell.
TEST_F(ZipParallelTest, ManySmallFilesGiveTheSameBytesAtAnyThreadCount) {
  const std::string tree = kWork + "/small";
  std::mt19937 rng(5);
  for (int f = 0; f < 3000; ++f) {
    size_t size = f % 700 == 350 ? 3 * kPiece + 5 : 200 + rng() % 4801;
    veldtest::WriteFile(tree + "/d" + std::to_string(f / 100) + "/log" + std::to_string(f),
                        LogText(size, static_cast<unsigned>(f)));
  }
  ExpectSameBytesAtEveryThreadCount(tree, kWork + "/small", {1, 2, 15});
}

TEST_F(ZipParallelTest, EveryLevelReadsBack) {
  ziptest::SetZipThreads(4);
  for (const char* level : {"-0", "-1", "-6", "-9"}) {
    std::string archive = kWork + "/level" + level + ".zip";
    ASSERT_EQ(0, ziptest::RunZip({"-q", level, "-yf", "-r", archive, "."}, kTree)) << level;
    EXPECT_TRUE(ziptest::UnzipTestPasses(archive)) << level;
    EXPECT_EQ("", ziptest::PythonMismatch(archive, kTree)) << level;
  }
  EXPECT_NE(std::string::npos, ziptest::Details(kWork + "/level-0.zip", "logs/log6").find("stor"));
}

TEST_F(ZipParallelTest, AThreadThatCannotStartLeavesTheWorkToTheOthers) {
  ASSERT_EQ(0, veldtest::RunProgram({"/bin/chmod", "-R", "a+rX", kWork}));
  ziptest::SetZipThreads(1);
  const std::string reference = kWork + "/one.zip";
  ASSERT_EQ(0, ziptest::RunZip(DeviceArgs(reference, "./"), kTree));
  ziptest::SetZipThreads(8);
  ASSERT_EQ(0, chmod(kWork.c_str(), 0777));
  const std::string archive = kWork + "/limited.zip";
  // An ordinary user allowed three processes: the zip and two threads.
  pid_t pid = ziptest::SpawnZip(DeviceArgs(archive, "./"), kTree, [] {
    struct rlimit limit = {3, 3};
    if (setgid(65534) != 0 || setuid(65534) != 0 || setrlimit(RLIMIT_NPROC, &limit) != 0) {
      _exit(96);
    }
  });
  EXPECT_EQ(0, ziptest::WaitExit(pid));
  EXPECT_TRUE(veldtest::ReadFile(archive) == veldtest::ReadFile(reference));
}

// Samples of the progress file, taken while the zip runs on one thread,
// count up to the total and end at it, with the archive's digest on the
// last line.
TEST_F(ZipParallelTest, ProgressFileCountsUpToEveryByte) {
  long long total = 0;
  for (int i = 0; i < 40; ++i) {
    std::string text = LogText(4 * kPiece + 99, 100 + i);
    veldtest::WriteFile(kWork + "/bulk/f" + std::to_string(i), text);
    total += static_cast<long long>(text.size());
  }
  ziptest::SetZipThreads(1);
  const std::string progress = kWork + "/progress";
  const std::string archive = kWork + "/progress.zip";
  pid_t pid = ziptest::SpawnZip(DeviceArgs(archive, "./"), kWork + "/bulk",
                                [&] { setenv("VELD_ZIP_PROGRESS", progress.c_str(), 1); });
  std::vector<std::string> samples;
  for (;;) {
    bool exited = waitpid(pid, nullptr, WNOHANG) == pid;
    std::string sample = veldtest::ReadFile(progress);
    if (!sample.empty() && (samples.empty() || samples.back() != sample)) samples.push_back(sample);
    if (exited) break;
    usleep(10000);
  }
  ASSERT_FALSE(samples.empty());
  std::string sum;
  ASSERT_EQ(0, veldtest::RunProgram({"/usr/bin/sha256sum", archive}, &sum));
  const std::string last =
      std::to_string(total) + " " + std::to_string(total) + " " + sum.substr(0, 64) + "\n";
  EXPECT_EQ(last, samples.back());
  samples.pop_back();
  long long previous = -1;
  bool partial = false;
  for (const std::string& sample : samples) {
    long long done = -1, all = -1;
    char end = 0;
    ASSERT_EQ(3, sscanf(sample.c_str(), "%lld %lld%c", &done, &all, &end)) << sample;
    EXPECT_EQ('\n', end) << sample;
    EXPECT_EQ(total, all) << sample;
    EXPECT_LE(previous, done) << sample;
    partial = partial || done < total;
    previous = done;
  }
  EXPECT_TRUE(partial) << "no sample taken while the zip ran";
  EXPECT_EQ((std::vector<std::string>{"bulk", "progress", "progress.zip", "src"}),
            ziptest::Listing(kWork));
  EXPECT_TRUE(ziptest::UnzipTestPasses(archive));
}

TEST_F(ZipParallelTest, ThreadSettingThatIsNoNumberIsReportedAndIgnored) {
  veldtest::WriteFile("/etc/veld/veldsys.conf", "zip_threads=\"many\"\n");
  const std::string archive = kWork + "/setting.zip";
  std::string output;
  ASSERT_EQ(0, ziptest::RunZip(DeviceArgs(archive, "logs"), kTree, &output));
  EXPECT_NE(std::string::npos, output.find("zip warning: ignoring zip_threads=\"many\"")) << output;
  EXPECT_TRUE(ziptest::UnzipTestPasses(archive));
}

// A read that fails, and a full disk, end the run as before: status 15 and
// no archive (nor a temporary file) left behind.
TEST_F(ZipParallelTest, FailuresWhileCompressingLeaveNoArchive) {
  // Reading /proc/self/mem at offset 0 fails with EIO; followed as a link.
  veldtest::WriteFile(kWork + "/unreadable/a-log", LogText(3 * kPiece, 5));
  ASSERT_EQ(0, symlink("/proc/self/mem", (kWork + "/unreadable/mem").c_str()));
  veldtest::WriteFile(kWork + "/incompressible/data", ziptest::RandomBytes(3 << 20, 3));
  struct Case {
    const char* name;
    std::string source;
    std::string archive;
    int threads;
  } cases[] = {
      {"read error, one thread", kWork + "/unreadable", kWork + "/out/a.zip", 1},
      {"read error, four threads", kWork + "/unreadable", kWork + "/out/b.zip", 4},
      {"full disk, one thread", kWork + "/incompressible", "/volume1/full.zip", 1},
      {"full disk, four threads", kWork + "/incompressible", "/volume1/full.zip", 4},
  };
  veldtest::MakeDirs(kWork + "/out");
  for (const Case& c : cases) {
    ziptest::SetZipThreads(c.threads);
    std::string output;
    EXPECT_EQ(15, ziptest::RunZip({"-q", "-9", "-r", c.archive, "."}, c.source, &output))
        << c.name << ": " << output;
    EXPECT_NE(std::string::npos, output.find("zip error: could not write")) << c.name;
    EXPECT_EQ(std::vector<std::string>{}, ziptest::Listing(kWork + "/out")) << c.name;
    EXPECT_EQ(std::vector<std::string>{}, ziptest::Listing("/volume1")) << c.name;
  }
}

// A file that vanishes after the walk named it, on one thread and on many.
TEST_F(ZipParallelTest, FileThatVanishesMidRunFailsTheArchive) {
  for (int i = 0; i < 40; ++i) {
    veldtest::WriteFile(kWork + "/vanish/f" + std::to_string(100 + i), LogText(4 * kPiece, i));
  }
  for (int threads : {1, 4}) {
    ziptest::SetZipThreads(threads);
    veldtest::WriteFile(kWork + "/vanish/zz", "goes away\n");
    const std::string archive = kWork + "/vanished.zip";
    int pipeFds[2];
    ASSERT_EQ(0, pipe(pipeFds));
    pid_t pid = ziptest::SpawnZip(
        {"-9", "-r", archive, "."}, kWork + "/vanish", [&] { close(pipeFds[0]); }, pipeFds[1]);
    close(pipeFds[1]);
    // The names come out when the walk is done; then the last file goes.
    veldtest::FileHolder names(fdopen(pipeFds[0], "r"));
    char line[512];
    bool seen = false;
    while (!seen && fgets(line, sizeof(line), names.get()) != nullptr) {
      seen = std::string(line) == "  adding: zz\n";
    }
    EXPECT_TRUE(seen) << threads;
    unlink((kWork + "/vanish/zz").c_str());
    std::string errors;
    while (fgets(line, sizeof(line), names.get()) != nullptr) errors += line;
    names.reset();
    EXPECT_NE(
        std::string::npos,
        errors.find("zip error: could not open for reading (No such file or directory): ./zz"))
        << threads << ": " << errors;
    EXPECT_EQ(15, ziptest::WaitExit(pid)) << threads;
    EXPECT_FALSE(veldtest::Exists(archive)) << threads;
  }
}

// One entry past 4 GiB from a sparse file: Zip64 sizes, data past the 4 GiB
// mark intact.
TEST_F(ZipParallelTest, EntryPastFourGibibytes) {
  const std::string dir = kWork + "/huge";
  veldtest::MakeDirs(dir);
  const off_t size = (4LL << 30) + (1 << 20);
  const std::string tail = "tail past the 4 GiB mark\n";
  {
    int fd = open((dir + "/sparse").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(6, pwrite(fd, "head\n\n", 6, 0));
    ASSERT_EQ(static_cast<ssize_t>(tail.size()),
              pwrite(fd, tail.data(), tail.size(), size - static_cast<off_t>(tail.size())));
    close(fd);
  }
  const std::string archive = kWork + "/huge.zip";
  ASSERT_EQ(0, ziptest::RunZip(DeviceArgs(archive, "sparse"), dir));
  EXPECT_TRUE(ziptest::UnzipTestPasses(archive));
  std::string details = ziptest::Details(archive, "sparse");
  EXPECT_NE(std::string::npos, details.find(" " + std::to_string(size) + " ")) << details;
  // Python reads the Zip64 records on its own, and the data at both ends.
  std::string out;
  EXPECT_EQ(0, veldtest::RunProgram({"/usr/bin/python3", "-c",
                                     "import sys, zipfile\n"
                                     "z = zipfile.ZipFile(sys.argv[1]); i = z.getinfo('sparse')\n"
                                     "f = z.open(i); head = f.read(6)\n"
                                     "f.seek(i.file_size - int(sys.argv[2])); tail = f.read()\n"
                                     "print(i.file_size, head == b'head\\n\\n', tail.decode())\n",
                                     archive, std::to_string(tail.size())},
                                    &out));
  EXPECT_EQ(std::to_string(size) + " True " + tail + "\n", out);
}

}  // namespace
