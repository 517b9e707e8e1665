// Background processes (VLIBCProcFork) and safe directory creation.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <veld/sys.h>

#include <string>

#include "harness.h"

namespace {

// What a process found about itself, as one line.
std::string Facts(pid_t pid, int descriptor) {
  // The pid is passed in because the two sides learn it differently: the caller reports what
  // VLIBCProcFork returned, the background process its own getpid, and the two must agree. F_GETFD
  // fails on a closed descriptor, which gives open=0.
  return "pid=" + std::to_string(pid) + " parent=" + std::to_string(getppid()) +
         " session=" + std::to_string(getsid(0)) +
         " open=" + std::to_string(fcntl(descriptor, F_GETFD) != -1) +
         " forked=" + std::to_string(VLIBCProcIsForkedChild()) + "\n";
}

// Runs VLIBCProcFork in a fresh "caller" process (so the caller is not the
// sandbox's first process); both sides write what they found into a file,
// the background process into its own (it holds none of the caller's
// descriptors, a pipe included).
TEST(ProcForkTest, BackgroundProcessIsDetachedAndHoldsNoDescriptorOfTheCaller) {
  const std::string mine = "/tmp/procfork-caller", theirs = "/tmp/procfork-background";
  veldtest::RemoveAll(mine);
  veldtest::RemoveAll(theirs);
  pid_t caller = fork();
  ASSERT_GE(caller, 0);
  if (caller == 0) {
    int open = ::open("/dev/null", O_RDONLY);  // not close-on-exec: a plain fork keeps it
    // The exit codes 10 and 3 reach the test through waitpid and tell a failed open from a failed
    // child check.
    if (open < 0) _exit(10);
    pid_t background = VLIBCProcFork();
    if (background == 0) {
      veldtest::WriteFile(theirs + ".tmp", Facts(getpid(), open));
      // Written under another name and then renamed, so the caller polling for the final name
      // cannot read half a line.
      rename((theirs + ".tmp").c_str(), theirs.c_str());
      // _exit leaves without running the exit handlers or flushing the stdio buffers copied from
      // the test process.
      _exit(0);
    }
    veldtest::WriteFile(mine, Facts(background, open));
    // Waits at most 500 times 10 ms, about five seconds, for the background report.
    for (int i = 0; i < 500 && access(theirs.c_str(), F_OK) != 0; ++i) usleep(10000);
    // Gives the background process time to end. If it were a child of the caller, it would now be
    // waiting to be reaped.
    usleep(100000);
    // It was never our child: nothing to reap, no zombie of ours.
    errno = 0;
    // ECHILD means the caller has no children at all. A return of 0 would mean one still running,
    // and a pid one that had ended, so a helper process left unreaped would show here too.
    pid_t reaped = waitpid(-1, nullptr, WNOHANG);
    _exit(reaped == -1 && errno == ECHILD ? 0 : 3);
  }
  int status = 0;
  // The caller's report is written before it exits, so both files can be read after this.
  ASSERT_EQ(caller, waitpid(caller, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  int pid = 0, parent = 0, session = 0, open = 0, forked = 0;
  int bpid = 0, bparent = 0, bsession = 0, bopen = 0, bforked = 0;
  ASSERT_EQ(
      5, sscanf(veldtest::ReadFile(mine).c_str(), "pid=%d parent=%d session=%d open=%d forked=%d",
                &pid, &parent, &session, &open, &forked));
  ASSERT_EQ(
      5, sscanf(veldtest::ReadFile(theirs).c_str(), "pid=%d parent=%d session=%d open=%d forked=%d",
                &bpid, &bparent, &bsession, &bopen, &bforked));
  EXPECT_GT(pid, 0);
  EXPECT_EQ(pid, bpid) << "the caller got the background process's pid";
  // Its parent is some other process, which fits the caller having nothing to reap.
  EXPECT_NE(caller, bparent);
  EXPECT_NE(session, bsession);
  EXPECT_EQ(0, bopen) << "the caller's descriptor is closed in the background process";
  EXPECT_EQ(1, open);
  EXPECT_EQ(1, bforked);
  EXPECT_EQ(0, forked);
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  // lstat looks at a link itself, not at its target. The mask keeps the permission, setuid, setgid
  // and sticky bits, and a missing path gives 0.
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class MkdirTest : public ::testing::Test {
 protected:
  const std::string base_ = "/tmp/sys-mkdir";
  void SetUp() override {
    veldtest::RemoveAll(base_);
    veldtest::MakeDirs(base_, 0755);
    VLIBCErrSet(VLIBC_ERR_NONE, nullptr, 0);
  }
};

TEST_F(MkdirTest, CreatesMissingDirectoriesWithTheModeWhateverTheUmask) {
  // This umask strips every permission bit from a plain mkdir, so 0700 on the result shows that
  // the mode was applied regardless of it.
  mode_t old = umask(0777);
  int result = VELDFSMkdirP((base_ + "/a/b/c").c_str(), 0, 1, -1, -1, 0700);
  // Restored before the assertion, which may leave the test early.
  umask(old);
  ASSERT_EQ(0, result);
  for (const char* dir : {"/a", "/a/b", "/a/b/c"}) EXPECT_EQ(0700u, ModeOf(base_ + dir)) << dir;
  EXPECT_EQ(0, VELDFSMkdirP((base_ + "/a/b/c").c_str(), 0, 1, -1, -1, 0700)) << "again";
  // Doubled slashes, "." and a trailing slash do not get in the way. Only d is missing here, and
  // it gets the new mode.
  EXPECT_EQ(0, VELDFSMkdirP((base_ + "//a/./b/d/").c_str(), 0, 1, -1, -1, 0750));
  EXPECT_EQ(0750u, ModeOf(base_ + "/a/b/d"));
}

TEST_F(MkdirTest, AcceptsTheStickyTmpItself) {
  EXPECT_EQ(0, VELDFSMkdirP("/tmp", 0, 1, -1, -1, 0700));
  EXPECT_EQ(0, VELDFSMkdirP("/tmp/@tmp/SupportFormAttach1", 0, 1, -1, -1, 0700));
  EXPECT_EQ(0700u, ModeOf("/tmp/@tmp"));
  // This tree lies outside base_, so SetUp would not clear it for a later run.
  veldtest::RemoveAll("/tmp/@tmp");
}

TEST_F(MkdirTest, RefusesPlantedOrOpenDirectories) {
  struct Case {
    const char* name;
    void (*plant)(const std::string& dir);  // makes base/p unsafe
    int error;
  } cases[] = {
      {"link to a directory",
       [](const std::string& d) {
         veldtest::MakeDirs(d + "/real");
         ASSERT_EQ(0, symlink((d + "/real").c_str(), (d + "/p").c_str()));
       },
       VLIBC_ERR_UNSAFE_PATH},
      {"owned by another user",
       [](const std::string& d) {
         veldtest::MakeDirs(d + "/p", 0755);
         // Giving a directory to another user needs root on Linux, so this row depends on the test
         // running with that right.
         ASSERT_EQ(0, chown((d + "/p").c_str(), 1234, 1234));
       },
       VLIBC_ERR_UNSAFE_PATH},
      {"writable by others",
       [](const std::string& d) {
         veldtest::MakeDirs(d + "/p");
         ASSERT_EQ(0, chmod((d + "/p").c_str(), 0777));
       },
       VLIBC_ERR_UNSAFE_PATH},
      {"a file in the way", [](const std::string& d) { veldtest::WriteFile(d + "/p", "x"); },
       VLIBC_ERR_MKDIR},
  };
  for (const Case& c : cases) {
    // Called directly because the rows share one test: each starts with an empty base_ and a clean
    // error state.
    SetUp();
    c.plant(base_);
    // The planted entry is tried both as the directory asked for and as a parent on the way to it;
    // both must be refused with the same code.
    for (const char* below : {"/p", "/p/x"}) {
      EXPECT_EQ(-1, VELDFSMkdirP((base_ + below).c_str(), 0, 1, -1, -1, 0700)) << c.name << below;
      EXPECT_EQ(c.error, VLIBCErrGet()) << c.name << below;
    }
    // Only the link row makes real. Following the link to create p/x would have left x in there.
    EXPECT_FALSE(veldtest::Exists(base_ + "/real/x")) << c.name << ": written through";
  }
  // A world-writable directory with the sticky bit is as usable as /tmp.
  SetUp();
  veldtest::MakeDirs(base_ + "/p");
  // chmod sets the exact bits, where the mode given to mkdir would be cut by the umask.
  ASSERT_EQ(0, chmod((base_ + "/p").c_str(), 01777));
  EXPECT_EQ(0, VELDFSMkdirP((base_ + "/p/x").c_str(), 0, 1, -1, -1, 0700));
}

TEST_F(MkdirTest, OwnerAndParentOptions) {
  // User and group ids differ, so a swap of the two would show.
  ASSERT_EQ(0, VELDFSMkdirP((base_ + "/owned/sub").c_str(), 0, 1, 1234, 1235, 0700));
  struct stat st;
  ASSERT_EQ(0, stat((base_ + "/owned/sub").c_str(), &st));
  EXPECT_EQ(1234u, st.st_uid);
  EXPECT_EQ(1235u, st.st_gid);
  // Without parents only the last directory may be missing.
  EXPECT_EQ(-1, VELDFSMkdirP((base_ + "/none/sub").c_str(), 0, 0, -1, -1, 0700));
  // A refused call leaves nothing behind, not even the first missing directory.
  EXPECT_FALSE(veldtest::Exists(base_ + "/none"));
  EXPECT_EQ(0, VELDFSMkdirP((base_ + "/single").c_str(), 0, 0, -1, -1, 0700));
  // The path would resolve to /tmp/escape, but a ".." part is refused as a bad parameter even with
  // parents allowed.
  EXPECT_EQ(-1, VELDFSMkdirP((base_ + "/../escape").c_str(), 0, 1, -1, -1, 0700));
  EXPECT_EQ(VLIBC_ERR_BAD_PARAMETER, VLIBCErrGet());
}

}  // namespace
