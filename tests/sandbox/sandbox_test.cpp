// veld-sandbox seen from the host: what a command inside sees, and that
// nothing it does reaches the host.
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#include <veld/os/fd.h>

#include <chrono>
#include <thread>

#include "harness.h"

extern char** environ;

namespace {

using veldtest::Exists;
using veldtest::ReadFile;
using veldtest::RemoveAll;
using veldtest::WriteFile;

std::string Sandbox() { return veldtest::BuildDir() + "/bin/veld-sandbox"; }

// A host directory of the test's own, removed afterwards.
class HostDir {
 public:
  HostDir() {
    char path[] = "/tmp/veld-sandbox-test-XXXXXX";
    path_ = mkdtemp(path) ? path : "";
  }
  ~HostDir() { RemoveAll(path_); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Runs `script` with sh -c inside a sandbox given `options`.
int RunInside(const std::vector<std::string>& options, const std::string& script,
              std::string* out = nullptr) {
  std::vector<std::string> argv = {Sandbox()};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {"--", "sh", "-c", script});
  return veldtest::RunProgram(argv, out);
}

// Mount table lines without their ids, which churn.
std::string HostMounts() {
  std::string text = ReadFile("/proc/self/mountinfo");
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end - start);
    size_t skip = line.find(' ', line.find(' ') + 1);
    out += line.substr(skip) + "\n";
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// Scratch directories ".veld-sandbox-PID-XXXXXX" whose sandbox has ended:
// other tests' sandboxes may be running meanwhile and keep theirs.
std::vector<std::string> ScratchDirsLeft() {
  std::vector<std::string> left;
  const std::string prefix = ".veld-sandbox-";
  for (const std::string& name : veldos::EntryNames("/tmp")) {
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    pid_t owner = static_cast<pid_t>(atoi(name.c_str() + prefix.size()));
    if (owner > 0 && kill(owner, 0) != 0 && errno == ESRCH) left.push_back(name);
  }
  return left;
}

TEST(Sandbox, WritesInsideNeverReachTheHost) {
  HostDir device;
  WriteFile(device.Path() + "/etc/veldinfo.conf", "from_device=\"yes\"\n");
  const std::string probe = "/var/tmp/veld-sandbox-probe";
  WriteFile(probe, "keep me\n");
  bool hostHadInfo = Exists("/etc/veldinfo.conf");
  std::string hostInfo = ReadFile("/etc/veldinfo.conf");
  std::string mountsBefore = HostMounts();

  EXPECT_EQ(0, RunInside({"--device", device.Path(), "--volume", "2:4M"},
                         "echo x > /etc/veldinfo.conf && mkdir /volume9 && rm " + probe +
                             " && mkdir -p /var/packages/Probe && echo y > /volume2/f"));

  EXPECT_EQ(hostHadInfo, Exists("/etc/veldinfo.conf"));
  EXPECT_EQ(hostInfo, ReadFile("/etc/veldinfo.conf"));
  EXPECT_FALSE(Exists("/volume9"));
  EXPECT_FALSE(Exists("/volume2"));
  EXPECT_FALSE(Exists("/var/packages/Probe"));
  EXPECT_EQ("keep me\n", ReadFile(probe));
  EXPECT_EQ("from_device=\"yes\"\n", ReadFile(device.Path() + "/etc/veldinfo.conf"));
  EXPECT_EQ(mountsBefore, HostMounts());
  EXPECT_EQ(ScratchDirsLeft(), std::vector<std::string>());
  if (hostHadInfo) {
    WriteFile("/etc/veldinfo.conf", hostInfo);  // only if a broken sandbox wrote through
  } else {
    RemoveAll("/etc/veldinfo.conf");
  }
  RemoveAll("/volume9");
  RemoveAll(probe);
}

TEST(Sandbox, DeviceTreesLieOverTheHostRoot) {
  HostDir lower, upper;
  WriteFile(lower.Path() + "/etc/veld/a.conf", "lower\n");
  WriteFile(lower.Path() + "/etc/veld/b.conf", "lower\n");
  WriteFile(upper.Path() + "/etc/veld/b.conf", "upper\n");
  WriteFile(upper.Path() + "/usr/veld/bin/tool", "#!/bin/sh\necho tool ran\n", 0755);
  std::string out;
  ASSERT_EQ(0, RunInside({"--device", lower.Path(), "--device", upper.Path()},
                         "cat /etc/veld/a.conf /etc/veld/b.conf; /usr/veld/bin/tool;"
                         " test -s /etc/passwd && echo host files stay",
                         &out));
  EXPECT_EQ("lower\nupper\ntool ran\nhost files stay\n", out);
}

// Procfs takes no new files, so a device's copy shows only where the kernel
// has the file itself (no /proc/mdstat without an md driver).
// The device's proc tables are shown whether or not the kernel has its own
// (a kernel without the md driver has no mdstat), they can be rewritten
// inside, and the rest of /proc keeps working around them.
TEST(Sandbox, DeviceProcTablesAreShownOnAnyKernel) {
  struct Case {
    const char* name;
    const char* tables;  // which of partitions, mdstat the device holds
  };
  const Case kCases[] = {
      {"partitions", "partitions"}, {"mdstat", "mdstat"}, {"both", "partitions mdstat"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    HostDir device;
    std::string expected;
    for (const char* name : {"partitions", "mdstat"}) {
      if (strstr(c.tables, name) == nullptr) continue;
      WriteFile(device.Path() + "/proc/" + name, std::string("fake ") + name + "\n");
      expected += std::string("fake ") + name + "\n";
    }
    const std::string script = std::string("for t in ") + c.tables +
                               "; do cat /proc/$t; done;"
                               " test \"$(cat /proc/1/comm)\" = veld-sandbox && echo pid 1;"
                               " sh -c 'test -r /proc/$$/status' && echo own pid;"
                               " test -r /proc/self/status && echo self;"
                               " test -e /proc/meminfo && echo kernel entries;"
                               " echo rewritten > /proc/${t} && cat /proc/${t}";
    std::string out;
    EXPECT_EQ(0, RunInside({"--device", device.Path()}, script, &out));
    EXPECT_EQ(expected + "pid 1\nown pid\nself\nkernel entries\nrewritten\n", out);
  }
}

// With a device table the kernel lacks, /proc is a cover of links into the
// kernel's: the process numbers the namespace hands out last (just below its
// pid_max) and first after wrapping around still resolve, as they would on
// the kernel's own /proc.
TEST(Sandbox, CoveringProcResolvesEveryProcessNumber) {
  HostDir device;
  WriteFile(device.Path() + "/proc/mdstat", "fake mdstat\n");
  // ns_last_pid sets the number the namespace handed out last.
  const std::string script =
      "max=$(cat /proc/sys/kernel/pid_max); export max;"
      " if [ \"$max\" -gt 65536 ]; then echo uncovered; exit 0; fi;"
      " echo $((max - 2)) > /proc/sys/kernel/ns_last_pid;"
      " sh -c 'test $$ -eq $((max - 1)) && test -r /proc/$$/status' && echo last;"
      " sh -c 'test $$ -lt $((max - 1)) && test -r /proc/$$/status' && echo wrapped";
  std::string out;
  ASSERT_EQ(0, RunInside({"--device", device.Path()}, script, &out));
  // A kernel before 6.14 keeps one pid_max for the whole machine; where it
  // is huge, the cover links the first 65536 numbers only. Later kernels
  // let the sandbox choose a smaller one of its own.
  struct utsname kernel;
  int major = 0, minor = 0;
  ASSERT_EQ(0, uname(&kernel));
  ASSERT_EQ(2, sscanf(kernel.release, "%d.%d", &major, &minor));
  if (out == "uncovered\n" && (major < 6 || (major == 6 && minor < 14))) {
    GTEST_SKIP() << "pid_max above 65536 for the whole machine";
  }
  EXPECT_EQ("last\nwrapped\n", out);
}

// What every device offers, one shell condition per case.
TEST(Sandbox, FreshSystemDirectories) {
  HostDir hostTmp;  // lies in the host's /tmp
  const std::pair<std::string, std::string> cases[] = {
      {"own PID namespace", "test \"$(cat /proc/1/comm)\" = veld-sandbox"},
      {"/dev/null works", "test -c /dev/null && echo x > /dev/null"},
      {"/dev/urandom reads", "head -c 4 /dev/urandom | wc -c | grep -qx 4"},
      {"nothing at /dev/log", "test ! -e /dev/log"},
      {"/dev is writable", "touch /dev/probe"},
      {"/dev/shm is writable", "touch /dev/shm/probe"},
      {"/tmp is fresh", "test -d /tmp && test ! -e " + hostTmp.Path()},
      {"/run holds the marker", "test -f /run/veld-sandbox"},
      {"host programs run", "test -x /bin/sh && /usr/bin/env true"},
      {"build dir visible", "test -f \"$VELD_BUILD_DIR/CMakeCache.txt\""},
      {"source dir visible", "test -f \"$VELD_SOURCE_DIR/CMakeLists.txt\""},
      {"root may write /etc", "echo k=v > /etc/veldinfo.conf"},
      {"real /proc/partitions", "test -r /proc/partitions"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(0, RunInside({}, c.second)) << c.first << ": " << c.second;
  }
}

TEST(Sandbox, VolumesAreTmpfsOfTheirSize) {
  std::string out;
  ASSERT_EQ(0, RunInside({"--volume", "1:20M", "--volume", "3:512K"},
                         "stat -f -c '%b %S' /volume1; stat -f -c '%b %S' /volume3", &out));
  unsigned long long blocks1 = 0, size1 = 0, blocks3 = 0, size3 = 0;
  ASSERT_EQ(4, sscanf(out.c_str(), "%llu %llu %llu %llu", &blocks1, &size1, &blocks3, &size3))
      << out;
  EXPECT_EQ(20ULL << 20, blocks1 * size1);
  EXPECT_EQ(512ULL << 10, blocks3 * size3);
}

TEST(Sandbox, ExitStatusPassesThrough) {
  const std::pair<const char*, int> cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"exit 255", 255},
      {"kill -TERM $$", 128 + SIGTERM},
      {"kill -KILL $$", 128 + SIGKILL},
      {"exec /nonexistent/program", 127},
  };
  for (const auto& c : cases) EXPECT_EQ(c.second, RunInside({}, c.first)) << c.first;
  EXPECT_EQ(127, veldtest::RunProgram({Sandbox(), "--", "/nonexistent/program"}));
  EXPECT_EQ(2, veldtest::RunProgram({Sandbox(), "--volume", "1:lots", "--", "true"}));
  EXPECT_EQ(2, veldtest::RunProgram({Sandbox(), "--device", "/nonexistent", "--", "true"}));
}

TEST(Sandbox, TheDeviceZipCoversUsrBinZip) {
  std::string deviceZip = veldtest::BuildDir() + "/bin/veld-zip";
  if (!Exists(deviceZip)) GTEST_SKIP() << "veld-zip is not built";
  EXPECT_EQ(0, RunInside({}, "cmp -s /usr/bin/zip \"$VELD_BUILD_DIR/bin/veld-zip\""));
  // What was /usr/bin/zip outside stays at hand inside (the benchmarks'
  // Info-ZIP).
  std::string outside, aside;
  ASSERT_EQ(0, veldtest::RunProgram({"/usr/bin/cksum", "/usr/bin/zip"}, &outside));
  ASSERT_EQ(0, RunInside({}, "cksum < /run/veld-sandbox-aside/info-zip", &aside));
  EXPECT_EQ(outside.substr(0, outside.find(" /usr/bin/zip")) + "\n", aside);
}

TEST(Sandbox, NetworkNamespaceHasOnlyLoopback) {
  std::string out;
  ASSERT_EQ(0, RunInside({"--net"}, "tail -n +3 /proc/net/dev | cut -d: -f1 | tr -d ' '", &out));
  EXPECT_EQ("lo\n", out);
}

// A SIGTERM to veld-sandbox reaches the command; --bind makes a host folder
// writable from inside, which is also how the test learns the command runs.
TEST(Sandbox, ForwardsTerminationToTheCommand) {
  HostDir shared;
  std::string ready = shared.Path() + "/ready";
  std::vector<std::string> argv = {Sandbox(),
                                   "--bind",
                                   shared.Path(),
                                   "--",
                                   "sh",
                                   "-c",
                                   "trap 'echo stopped > " + shared.Path() +
                                       "/result; exit 7' TERM; touch " + ready +
                                       "; while :; do sleep 0.05; done"};
  std::vector<char*> args;
  for (std::string& arg : argv) args.push_back(&arg[0]);
  args.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(0, posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ));
  for (int i = 0; i < 200 && !Exists(ready); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(Exists(ready));
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(7, WEXITSTATUS(status));
  EXPECT_EQ("stopped\n", ReadFile(shared.Path() + "/result"));
}

// A top-level directory that is a mount of its own (a /srv or /home on a
// partition of its own) shows its content and stays untouched. The mount is
// made in a private mount namespace, so the host never sees it.
TEST(Sandbox, TopLevelMountsAreLaidOverToo) {
  std::string unshare;
  if (veldtest::RunProgram({"sh", "-c", "command -v unshare && test -d /srv"}, &unshare) != 0) {
    GTEST_SKIP() << "needs unshare and /srv";
  }
  HostDir device;
  WriteFile(device.Path() + "/srv/from-device", "device\n");
  std::string out;
  int status = veldtest::RunProgram({"unshare", "--mount", "--propagation", "private", "sh", "-c",
                                     "mount -t tmpfs probe /srv && echo host > /srv/from-host &&"
                                     " \"$0\" --device \"$1\" -- sh -c 'cat /srv/from-host "
                                     "/srv/from-device; echo x > /srv/new' &&"
                                     " test ! -e /srv/new && echo host untouched",
                                     Sandbox(), device.Path()},
                                    &out);
  EXPECT_EQ(0, status);
  EXPECT_EQ("host\ndevice\nhost untouched\n", out);
}

// Without root the device is built inside a user namespace; tried as nobody.
TEST(Sandbox, WorksWithoutRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
  if (ReadFile("/proc/sys/user/max_user_namespaces") == "0\n") {
    GTEST_SKIP() << "user namespaces are disabled";
  }
  std::string setpriv;
  if (veldtest::RunProgram({"sh", "-c", "command -v setpriv"}, &setpriv) != 0) {
    GTEST_SKIP() << "setpriv is missing";
  }
  HostDir device;
  WriteFile(device.Path() + "/etc/veld/probe.conf", "device\n");
  chmod(device.Path().c_str(), 0755);
  std::string out;
  int status = veldtest::RunProgram(
      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", Sandbox(), "--device",
       device.Path(), "--volume", "1:1M", "--", "sh", "-c",
       "cat /etc/veld/probe.conf; echo x > /etc/veldinfo.conf && mkdir /volume1/d &&"
       " test \"$(cat /proc/1/comm)\" = veld-sandbox && test -c /dev/null &&"
       " test -f /run/veld-sandbox && echo inside; exit 5"},
      &out);
  EXPECT_EQ(5, status);
  EXPECT_EQ("device\ninside\n", out);
  EXPECT_FALSE(Exists("/volume1"));
  EXPECT_EQ(ScratchDirsLeft(), std::vector<std::string>());
}

}  // namespace
