// veld-sandbox: runs a command inside a throwaway device.
//
// This process stays in the host's namespaces: it creates the empty
// directory the device's scratch tmpfs is mounted on (inside the sandbox's
// own mount namespace only), starts the sandbox's first process in new
// namespaces, writes its user namespace maps when not root, forwards
// signals, removes the directory again as soon as the device root no longer
// needs it, and returns the command's exit status.
#include <errno.h>
#include <fcntl.h>
#include <linux/sched.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "device_root.h"
#include "fs_ops.h"
#include "init_process.h"
#include "options.h"

namespace sandbox {
namespace {

constexpr int kSetupFailed = 125;

volatile sig_atomic_t gSandboxPid = 0;

void ForwardToSandbox(int signal) {
  if (gSandboxPid > 0) kill(gSandboxPid, signal);
}

std::string DirName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

std::string ExecutableDir() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "";
  path[n] = '\0';
  return DirName(path);
}

// The source directory a CMake build directory was configured from.
std::string SourceDirOfBuild(const std::string& buildDir) {
  std::ifstream cache(buildDir + "/CMakeCache.txt");
  const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
  std::string line;
  while (std::getline(cache, line)) {
    if (line.compare(0, key.size(), key) == 0) return line.substr(key.size());
  }
  return "";
}

// The checkout and the build directory stay visible at their own paths,
// whether they lie on the root file system or elsewhere. Found through
// VELD_SOURCE_DIR / VELD_BUILD_DIR, or else from where this program was
// built; both variables are then set for the command.
void AddProjectDirs(std::vector<std::string>* hostDirs) {
  const char* buildEnv = getenv("VELD_BUILD_DIR");
  std::string build = buildEnv ? buildEnv : "";
  if (build.empty()) {
    std::string candidate = DirName(ExecutableDir());
    if (IsRegular(candidate + "/CMakeCache.txt")) build = candidate;
  }
  const char* sourceEnv = getenv("VELD_SOURCE_DIR");
  std::string source = sourceEnv ? sourceEnv : "";
  if (source.empty() && !build.empty()) source = SourceDirOfBuild(build);
  for (const std::string& dir : {build, source}) {
    if (dir.empty() || !IsDir(dir)) continue;
    char resolved[4096];
    if (realpath(dir.c_str(), resolved) != nullptr) hostDirs->push_back(resolved);
  }
  if (!build.empty()) setenv("VELD_BUILD_DIR", build.c_str(), 0);
  if (!source.empty()) setenv("VELD_SOURCE_DIR", source.c_str(), 0);
}

bool WriteProcFile(pid_t pid, const char* name, const std::string& text) {
  std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  return WriteText(path, text);
}

bool MapIdentity(pid_t pid) {
  return WriteProcFile(pid, "setgroups", "deny") &&
         WriteProcFile(pid, "uid_map", "0 " + std::to_string(getuid()) + " 1\n") &&
         WriteProcFile(pid, "gid_map", "0 " + std::to_string(getgid()) + " 1\n");
}

bool BringUpLoopback() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail("socket");
  struct ifreq request;
  memset(&request, 0, sizeof request);
  snprintf(request.ifr_name, sizeof request.ifr_name, "lo");
  bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  if (!ok) Fail("bring up lo");
  close(fd);
  return ok;
}

// Body of the sandbox's first process.
int SandboxMain(const Options& options, const RootPlan& plan, int goFd, int readyFd) {
  // Never outlive the host side: a killed veld-sandbox takes its device along.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  char go = 0;
  if (read(goFd, &go, 1) != 1 || go != 'G') return kSetupFailed;
  close(goFd);
  if (options.net && !BringUpLoopback()) return kSetupFailed;
  if (!EnterDeviceRoot(plan)) return kSetupFailed;
  if (write(readyFd, "R", 1) != 1) return kSetupFailed;
  close(readyFd);
  return RunAsInit(options.command);
}

int Run(int argc, char** argv) {
  Options options;
  std::string error;
  if (!ParseOptions(argc, argv, &options, &error)) {
    fprintf(stderr, "veld-sandbox: %s\n%s", error.c_str(), Usage());
    return 2;
  }
  RootPlan plan;
  for (const std::string& device : options.devices) {
    std::string dir = ExistingDir(device, "device tree");
    if (dir.empty()) return 2;
    plan.devices.push_back(dir);
  }
  for (const std::string& bind : options.binds) {
    std::string dir = ExistingDir(bind, "bind");
    if (dir.empty()) return 2;
    plan.hostDirs.push_back(dir);
  }
  AddProjectDirs(&plan.hostDirs);
  plan.volumes = options.volumes;
  std::string zip = ExecutableDir() + "/veld-zip";
  if (access(zip.c_str(), X_OK) == 0 && IsRegular(zip)) plan.deviceZip = zip;
  plan.unprivileged = geteuid() != 0;
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) != nullptr) plan.cwd = cwd;

  const char* tmp = getenv("TMPDIR");
  // The pid in the name tells whose scratch directory it is while it lives.
  std::string scratchTemplate = std::string(tmp && *tmp ? tmp : "/tmp") + "/.veld-sandbox-" +
                                std::to_string(getpid()) + "-XXXXXX";
  std::vector<char> scratch(scratchTemplate.begin(), scratchTemplate.end());
  scratch.push_back('\0');
  if (mkdtemp(scratch.data()) == nullptr) {
    Fail("mkdtemp " + scratchTemplate);
    return kSetupFailed;
  }
  plan.scratch = scratch.data();

  int goPipe[2], readyPipe[2];
  if (pipe2(goPipe, O_CLOEXEC) != 0 || pipe2(readyPipe, O_CLOEXEC) != 0) {
    Fail("pipe");
    rmdir(plan.scratch.c_str());
    return kSetupFailed;
  }
  unsigned long flags = CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWIPC | SIGCHLD;
  if (options.net) flags |= CLONE_NEWNET;
  if (plan.unprivileged) flags |= CLONE_NEWUSER;
  fflush(nullptr);
  pid_t pid = static_cast<pid_t>(syscall(SYS_clone, flags, nullptr, nullptr, nullptr, nullptr));
  if (pid < 0) {
    Fail("clone");
    rmdir(plan.scratch.c_str());
    return kSetupFailed;
  }
  if (pid == 0) {
    close(goPipe[1]);
    close(readyPipe[0]);
    _exit(SandboxMain(options, plan, goPipe[0], readyPipe[1]));
  }
  close(goPipe[0]);
  close(readyPipe[1]);
  gSandboxPid = pid;
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = ForwardToSandbox;
  sigemptyset(&action.sa_mask);
  for (int signal : kForwardedSignals) sigaction(signal, &action, nullptr);

  bool mapped = !plan.unprivileged || MapIdentity(pid);
  if (mapped && write(goPipe[1], "G", 1) != 1) mapped = false;
  close(goPipe[1]);

  // Once the device root is entered, the host directory is no mount point
  // anywhere any more: remove it now, so that nothing is left even if this
  // process is killed later.
  char ready = 0;
  ssize_t n;
  do {
    n = read(readyPipe[0], &ready, 1);
  } while (n < 0 && errno == EINTR);
  close(readyPipe[0]);
  bool removed = n == 1 && rmdir(plan.scratch.c_str()) == 0;

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      Fail("wait");
      status = kSetupFailed << 8;
      break;
    }
  }
  if (!removed && rmdir(plan.scratch.c_str()) != 0 && errno != ENOENT) {
    Fail("rmdir " + plan.scratch);
  }
  return ExitCodeOf(status);
}

}  // namespace
}  // namespace sandbox

int main(int argc, char** argv) { return sandbox::Run(argc, argv); }
