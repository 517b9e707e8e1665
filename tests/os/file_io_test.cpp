// Whole reads and writes, the atomic writer and mkdir -p, on real files,
// with the seam failing the calls a real file system cannot fail on cue.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <veld/os/fault_env.h>
#include <veld/os/fd.h>
#include <veld/os/file_io.h>

#include <string>
#include <vector>

namespace {

const char kDir[] = "/tmp/os_file_io";

std::string Slurp(const std::string& path) {
  std::string text;
  EXPECT_TRUE(veldos::ReadFile(path.c_str(), &text, veldos::kSmallFileMax).Ok()) << path;
  return text;
}

// Notes where each rename comes from and hands it on.
class RenameLog : public veldos::EnvWrapper {
 public:
  int Rename(const char* from, const char* to) override {
    this->from.push_back(from);
    return EnvWrapper::Rename(from, to);
  }
  std::vector<std::string> from;
};

class FileIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string cmd = std::string("rm -rf ") + kDir;
    ASSERT_EQ(system(cmd.c_str()), 0);
    ASSERT_TRUE(veldos::MakeDirs(kDir, 0755).Ok());
    target_ = std::string(kDir) + "/record";
  }
  std::string target_;
};

struct AtomicFault {
  const char* name;
  veldos::Call call;
  int nth;
  int err;
  const char* sentence;
};

// Each fault leaves the old content and no temporary file; the atomic
// writer's calls in order: open temp, write, fsync, rename, (open dir, fsync).
TEST_F(FileIoTest, AtomicWriteFaultLeavesOldFileAndNoTemporary) {
  const AtomicFault kCases[] = {
      {"temporary file cannot be made", veldos::Call::kOpen, 1, EACCES,
       "cannot make the temporary file"},
      {"disk full on write", veldos::Call::kWrite, 1, ENOSPC, "cannot write"},
      {"I/O error on sync", veldos::Call::kFsync, 1, EIO, "cannot sync"},
      {"rename refused", veldos::Call::kRename, 1, EACCES, "cannot put the new file in place"},
  };
  for (const AtomicFault& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(veldos::WriteFileAtomic(target_, "old\n").Ok());
    veldos::FaultEnv faults;
    faults.Fail(c.call, c.nth, c.err);
    {
      veldos::ScopedEnv use(&faults);
      veldos::Status written = veldos::WriteFileAtomic(target_, std::string(100000, 'n'));
      EXPECT_EQ(written.Errno(), c.err);
      EXPECT_EQ(errno, c.err);
      // About the file the caller named, never the temporary beside it.
      EXPECT_EQ(written.Subject(), target_);
      EXPECT_STREQ(written.Sentence(), c.sentence);
    }
    EXPECT_EQ(Slurp(target_), "old\n");
    EXPECT_EQ(veldos::EntryNames(kDir), std::vector<std::string>{"record"});
  }
}

// Fakes stack: a wrapper made while a FaultEnv is installed wraps it, so
// the rename it notes still meets the fault below it, and taking the outer
// one away leaves the inner one in force.
TEST_F(FileIoTest, WrappedEnvsStack) {
  veldos::FaultEnv faults;
  faults.Fail(veldos::Call::kRename, 1, EXDEV);
  veldos::ScopedEnv useFaults(&faults);
  {
    RenameLog renames;
    veldos::ScopedEnv useLog(&renames);
    EXPECT_EQ(veldos::WriteFileAtomic(target_, "first\n").Errno(), EXDEV);
    EXPECT_EQ(renames.from.size(), 1u);
  }
  EXPECT_EQ(faults.Count(veldos::Call::kRename), 1);
  ASSERT_TRUE(veldos::WriteFileAtomic(target_, "second\n").Ok());
  EXPECT_EQ(faults.Count(veldos::Call::kRename), 2);
  EXPECT_EQ(Slurp(target_), "second\n");
}

TEST_F(FileIoTest, ShortWritesStillWriteEverything) {
  veldos::FaultEnv faults;
  faults.ShortWrite(1, 1);
  faults.ShortWrite(2, 7);
  const std::string content = "0123456789abcdefghij";
  {
    veldos::ScopedEnv use(&faults);
    ASSERT_TRUE(veldos::WriteFileAtomic(target_, content).Ok());
  }
  EXPECT_GE(faults.Count(veldos::Call::kWrite), 3);
  EXPECT_EQ(Slurp(target_), content);
}

TEST_F(FileIoTest, AtomicWriteModesAndDurability) {
  veldos::FaultEnv faults;
  veldos::AtomicWrite how;
  how.mode = 0600;
  {
    veldos::ScopedEnv use(&faults);
    ASSERT_TRUE(veldos::WriteFileAtomic(target_, "a", how).Ok());
  }
  struct stat st;
  ASSERT_EQ(stat(target_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Durable: the file and then its directory are synced.
  EXPECT_EQ(faults.Count(veldos::Call::kFsync), 2);

  ASSERT_EQ(chmod(target_.c_str(), 0640), 0);
  how.flags = veldos::kKeepMode;
  faults.Reset();
  {
    veldos::ScopedEnv use(&faults);
    ASSERT_TRUE(veldos::WriteFileAtomic(target_, "b", how).Ok());
  }
  ASSERT_EQ(stat(target_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(faults.Count(veldos::Call::kFsync), 0);
  EXPECT_EQ(Slurp(target_), "b");

  // Through the umask, as open(2) makes files, from a temporary "record.*".
  RenameLog renames;
  how.flags = veldos::kUmaskMode | veldos::kTempAfterName;
  how.mode = 0666;
  mode_t old = umask(027);
  {
    veldos::ScopedEnv use(&renames);
    EXPECT_TRUE(veldos::WriteFileAtomic(target_, "c", how).Ok());
  }
  umask(old);
  ASSERT_EQ(stat(target_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(renames.from.size(), 1u);
  EXPECT_EQ(renames.from[0].substr(0, target_.size() + 1), target_ + ".");
}

TEST_F(FileIoTest, ReadAllIsCapped) {
  ASSERT_TRUE(veldos::WriteFileAtomic(target_, std::string(5000, 'x')).Ok());
  std::string text = "untouched";
  EXPECT_EQ(veldos::ReadFile(target_.c_str(), &text, 4999).Errno(), EFBIG);
  EXPECT_EQ(text, "untouched");
  EXPECT_TRUE(veldos::ReadFile(target_.c_str(), &text, 5000).Ok());
  EXPECT_EQ(text.size(), 5000u);

  veldos::FaultEnv faults;
  faults.Fail(veldos::Call::kRead, 1, EIO);
  veldos::ScopedEnv use(&faults);
  EXPECT_EQ(veldos::ReadFile(target_.c_str(), &text, 5000).Errno(), EIO);
}

TEST_F(FileIoTest, MakeDirs) {
  std::string deep = std::string(kDir) + "/a/b//c/";
  EXPECT_TRUE(veldos::MakeDirs(deep, 0700).Ok());
  EXPECT_TRUE(veldos::MakeDirs(deep, 0700).Ok()) << "existing directories are fine";
  struct stat st;
  ASSERT_EQ(stat((std::string(kDir) + "/a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  ASSERT_TRUE(veldos::WriteFileAtomic(target_, "x").Ok());
  EXPECT_EQ(veldos::MakeDirs(target_ + "/below", 0755).Errno(), ENOTDIR);
  EXPECT_EQ(veldos::MakeDirs(target_, 0755).Errno(), ENOTDIR);

  veldos::FaultEnv faults;
  faults.Fail(veldos::Call::kMkdir, 2, ENOSPC);
  veldos::ScopedEnv use(&faults);
  EXPECT_EQ(veldos::MakeDirs(std::string(kDir) + "/new/one", 0755).Errno(), ENOSPC);
}

}  // namespace
