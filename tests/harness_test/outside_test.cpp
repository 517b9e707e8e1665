// A test program started by hand outside the sandbox, as a developer runs one
// test, leaves the machine as it was: it enters a sandbox of its own with the
// same arguments, or stops before any test when it cannot. Each run here
// happens on a throwaway overlay of this machine's root (in mount namespaces
// of its own, so nothing here writes the machine either); afterwards the
// overlay's writable layer must be empty.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"

namespace {

struct OutsideRun {
  int status = -1;                   // the program's exit status
  std::string output;                // its standard output and error
  std::vector<std::string> written;  // what it left in the root's writable layer
};

constexpr char kScratch[] = "/tmp";  // a tmpfs over it, in the run's namespace only
constexpr char kChangedMarker[] = "\n--- written:\n";

[[noreturn]] void Die(const char* what) {
  dprintf(2, "outside run: %s: %s\n", what, strerror(errno));
  _exit(126);
}

void MountOrDie(const char* source, const std::string& target, const char* type,
                unsigned long flags, const char* options = nullptr) {
  if (mount(source, target.c_str(), type, flags, options) != 0) Die(target.c_str());
}

// Paths below `upper`, relative to it; at most a few, enough to show a fault.
std::vector<std::string> Entries(const std::string& upper) {
  std::vector<std::string> found;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(upper, error);
       !error && it != std::filesystem::recursive_directory_iterator() && found.size() < 40;
       it.increment(error)) {
    found.push_back(it->path().string().substr(upper.size()));
  }
  return found;
}

// The checkout and the build folder when they lie below /tmp or /run (a
// clone in /tmp), which are fresh on the overlay: held open before the
// scratch covers /tmp, to be shown there at their own paths.
struct HiddenDir {
  std::string path;
  int fd;
};

std::vector<HiddenDir> OpenDirsThatFreshMountsHide() {
  std::vector<HiddenDir> dirs;
  for (const std::string& dir : {veldtest::SourceDir(), veldtest::BuildDir()}) {
    bool below = dir.rfind("/tmp/", 0) == 0 || dir.rfind("/run/", 0) == 0;
    bool shown = false;  // already inside one shown before
    for (const HiddenDir& d : dirs) shown = shown || (dir + "/").rfind(d.path + "/", 0) == 0;
    if (!below || shown) continue;
    int fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) Die(dir.c_str());
    dirs.push_back({dir, fd});
  }
  return dirs;
}

// Shows each dir on the overlay at its own path, read-only: the program
// finds its build as it would, and cannot write the machine through it.
void ShowReadOnly(const std::vector<HiddenDir>& dirs, const std::string& root) {
  for (const HiddenDir& dir : dirs) {
    std::string target = root + dir.path;
    std::error_code error;
    std::filesystem::create_directories(target, error);  // in the fresh tmpfs
    if (error) Die(target.c_str());
    MountOrDie(("/proc/self/fd/" + std::to_string(dir.fd)).c_str(), target, nullptr, MS_BIND);
    MountOrDie(nullptr, target, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY);
  }
}

// The program, started on the overlay root, as root of a copy of this
// machine whose /run, /tmp and /dev are fresh and where /run has no
// sandbox marker. With `blockSandbox`, veld-sandbox cannot be executed there.
[[noreturn]] void RunOnOverlay(const std::vector<std::string>& argv, bool blockSandbox, int outFd) {
  if (unshare(CLONE_NEWNS) != 0) Die("unshare");
  MountOrDie(nullptr, "/", nullptr, MS_REC | MS_PRIVATE);
  std::vector<HiddenDir> hidden = OpenDirsThatFreshMountsHide();
  std::string scratch = kScratch;
  MountOrDie("outside-scratch", scratch, "tmpfs", 0, "mode=0700");
  std::string upper = scratch + "/upper", work = scratch + "/work", root = scratch + "/root";
  for (const std::string& dir : {upper, work, root}) {
    if (mkdir(dir.c_str(), 0755) != 0) Die(dir.c_str());
  }
  MountOrDie("overlay", root, "overlay", 0,
             ("lowerdir=/,upperdir=" + upper + ",workdir=" + work).c_str());
  MountOrDie("/dev", root + "/dev", nullptr, MS_BIND | MS_REC);
  MountOrDie("/sys", root + "/sys", nullptr, MS_BIND | MS_REC);
  MountOrDie("proc", root + "/proc", "proc", 0);
  MountOrDie("tmp", root + "/tmp", "tmpfs", 0, "mode=1777");
  MountOrDie("run", root + "/run", "tmpfs", 0, "mode=0755");
  ShowReadOnly(hidden, root);
  pid_t child = fork();
  if (child < 0) Die("fork");
  if (child == 0) {
    // A namespace of its own, so that changing the root leaves this
    // process's view (and the writable layer) alone.
    if (unshare(CLONE_NEWNS) != 0) Die("unshare");
    if (chdir(root.c_str()) != 0) Die("chdir");
    if (syscall(SYS_pivot_root, ".", ".") != 0) Die("pivot_root");
    if (umount2(".", MNT_DETACH) != 0) Die("umount old root");
    if (chdir("/") != 0) Die("chdir /");
    if (blockSandbox) {
      MountOrDie("/dev/null", veldtest::BuildDir() + "/bin/veld-sandbox", nullptr, MS_BIND);
    }
    // As in a developer's shell: nothing of ctest's environment.
    unsetenv("VELD_BUILD_DIR");
    unsetenv("VELD_SOURCE_DIR");
    dup2(outFd, 1);
    dup2(outFd, 2);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    Die("exec");
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  std::string report = kChangedMarker;
  for (const std::string& path : Entries(upper)) report += path + "\n";
  if (write(outFd, report.data(), report.size()) < 0) Die("write");
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

OutsideRun RunOutside(const std::vector<std::string>& argv, bool blockSandbox = false) {
  OutsideRun run;
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return run;
  pid_t pid = fork();
  if (pid == 0) {
    close(pipeFds[0]);
    int outFd = dup(pipeFds[1]);  // without O_CLOEXEC: the program writes to it
    RunOnOverlay(argv, blockSandbox, outFd);
  }
  close(pipeFds[1]);
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) run.output.append(buffer, n);
  close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  size_t marker = run.output.rfind(kChangedMarker);
  if (marker != std::string::npos) {
    std::string list = run.output.substr(marker + strlen(kChangedMarker));
    run.output.resize(marker);
    for (size_t at = 0, end; (end = list.find('\n', at)) != std::string::npos; at = end + 1) {
      run.written.push_back(list.substr(at, end - at));
    }
  }
  return run;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

class OutsideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for the throwaway mount namespace";
    if (veldtest::InsideSandbox()) GTEST_SKIP() << "runs on the host, as a developer would";
  }
  // A collect test whose fixture writes stand-ins into /usr, packages into
  // /var/packages and mounts a volume: everything that must not reach the
  // machine.
  static std::vector<std::string> CollectTest(const std::string& filter) {
    return {veldtest::BuildDir() + "/bin/log_collect_test", "--gtest_filter=" + filter};
  }
};

TEST_F(OutsideTest, StartedByHandItRunsInItsOwnSandboxWithTheSameArguments) {
  OutsideRun run = RunOutside(CollectTest("CollectTest.CollectThenStatusGivesArchiveAndStopsTask"));
  EXPECT_EQ(0, run.status) << run.output;
  // The filter reached the program inside: exactly that one test ran.
  EXPECT_NE(std::string::npos, run.output.find("[  PASSED  ] 1 test.")) << run.output;
  EXPECT_EQ("", Joined(run.written)) << run.output;
}

TEST_F(OutsideTest, WithoutASandboxItStopsBeforeAnyTest) {
  OutsideRun run = RunOutside(CollectTest("CollectTest.*"), /*blockSandbox=*/true);
  EXPECT_EQ(125, run.status) << run.output;
  EXPECT_NE(std::string::npos, run.output.find("no test runs")) << run.output;
  EXPECT_EQ(std::string::npos, run.output.find("[ RUN")) << run.output;
  EXPECT_EQ("", Joined(run.written)) << run.output;
}

}  // namespace
