#include "device_root.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <vector>

#include "fs_ops.h"
#include "veld/os/fd.h"
#include "veld/os/file_io.h"

namespace sandbox {
namespace {

// Host top-level directories that the device gets fresh instead of shared.
const std::set<std::string> kFreshTopLevel = {"proc", "sys", "dev", "tmp", "run"};

// Device nodes bound from the host into the private /dev.
const char* const kDeviceNodes[] = {"null", "zero", "full", "random", "urandom", "tty"};

// Device proc files laid over the fresh /proc.
const char* const kDeviceProcFiles[] = {"partitions", "mdstat"};

// Copies every device tree, in order, into one merged tree; later trees win.
// The trees' proc/ folders end up in `procDir` instead, since a fresh procfs
// covers /proc. (The trees cannot be overlay layers themselves: the kernel
// refuses a lower layer nested inside another one, and every tree lies
// inside "/".)
bool MergeDeviceTrees(const RootPlan& plan, const std::string& merged, const std::string& procDir) {
  if (!MakeDirs(merged)) return false;
  for (const std::string& device : plan.devices) {
    if (!CopyTree(device, merged, "/")) return false;
  }
  std::string mergedProc = merged + "/proc";
  if (IsDir(mergedProc)) {
    return rename(mergedProc.c_str(), procDir.c_str()) == 0 || Fail("rename " + mergedProc);
  }
  return MakeDirs(procDir);
}

// One top-level directory of the host as an overlay of its own, with its
// writable layer under scratch/layers/<name>. PrepareLayer moves the device
// trees' part of that directory into the layer; MountLayer mounts it at
// root/<name>.
bool PrepareLayer(const std::string& scratch, const std::string& merged, const std::string& name,
                  mode_t mode) {
  std::string layer = scratch + "/layers/" + name;
  if (!MakeDirs(layer + "/work")) return false;
  std::string upper = layer + "/upper";
  std::string fromDevice = merged + "/" + name;
  if (IsDir(fromDevice)) {
    if (rename(fromDevice.c_str(), upper.c_str()) != 0) return Fail("rename " + fromDevice);
  } else if (!MakeDirs(upper)) {
    return false;
  }
  return chmod(upper.c_str(), mode & 07777) == 0 || Fail("chmod " + upper);
}

bool MountLayer(const std::string& scratch, const std::string& root, const std::string& name,
                bool userxattr) {
  std::string host = "/" + name;
  std::string target = root + "/" + name;
  std::string layer = scratch + "/layers/" + name;
  std::string options = "lowerdir=" + host + ",upperdir=" + layer + "/upper,workdir=" + layer +
                        "/work" + (userxattr ? ",userxattr" : "");
  if (!MakeDirs(target)) return false;
  if (mount("overlay", target.c_str(), "overlay", 0, options.c_str()) == 0) return true;
  // A directory that cannot be a lower layer (in a user namespace: one with
  // submounts of its own) is shared read-only instead.
  fprintf(stderr, "veld-sandbox: %s is shared read-only\n", host.c_str());
  if (!Bind(host, target)) return false;
  if (mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_REC, nullptr) !=
      0) {
    return Fail("read-only " + target);
  }
  return true;
}

// Octal escapes of /proc/self/mountinfo ("\040" for a blank) undone.
std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    bool octal = text[i] == '\\' && i + 3 < text.size();
    for (size_t k = 1; octal && k <= 3; ++k) octal = text[i + k] >= '0' && text[i + k] <= '7';
    if (octal) {
      out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                               (text[i + 3] - '0'));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Host mounts on top-level directories (/home, /var on a partition of its
// own ...): the overlay of "/" shows only the empty directory beneath them,
// so each gets an overlay of its own.
std::vector<std::string> TopLevelMounts() {
  std::vector<std::string> names;
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, mountRoot, mountPoint;
    fields >> id >> parent >> device >> mountRoot >> mountPoint;
    std::string path = Unescape(mountPoint);
    if (path.size() < 2 || path[0] != '/' || path.find('/', 1) != std::string::npos) continue;
    std::string name = path.substr(1);
    if (kFreshTopLevel.count(name) || !IsDir(path)) continue;
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

// The unprivileged form: the kernel refuses an overlay whose lower layer is
// "/" inside a user namespace (its submounts are locked), so the root is a
// tmpfs holding one overlay per top-level directory of the host.
bool MountTopLevelOverlays(const std::string& scratch, const std::string& merged,
                           const std::string& root) {
  if (!Bind(root, root)) return false;  // pivot_root needs a mount point
  veldos::UniqueDir dir = veldos::OpenDirectory("/");
  if (!dir.Valid()) return Fail("opendir /");
  while (struct dirent* entry = readdir(dir.Get())) {
    std::string name = entry->d_name;
    if (name == "." || name == ".." || kFreshTopLevel.count(name)) continue;
    std::string host = "/" + name;
    std::string target = root + "/" + name;
    struct stat st;
    if (lstat(host.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      char link[4096];
      ssize_t n = readlink(host.c_str(), link, sizeof link - 1);
      if (n < 0) return Fail("readlink " + host);
      link[n] = '\0';
      if (symlink(link, target.c_str()) != 0) return Fail("symlink " + target);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) continue;
    if (!MakeDirs(target) || chmod(target.c_str(), st.st_mode & 07777) != 0 ||
        !PrepareLayer(scratch, merged, name, st.st_mode) ||
        !MountLayer(scratch, root, name, true)) {
      return false;
    }
  }
  // What the device trees add at the top level that the host lacks.
  return CopyTree(merged, root, "/");
}

// The root form: one overlay of the whole host root, plus one for each
// top-level directory that is a mount of its own.
bool MountRootOverlay(const std::string& scratch, const std::string& merged,
                      const std::string& root) {
  std::vector<std::string> ownMounts = TopLevelMounts();
  for (const std::string& name : ownMounts) {
    struct stat st;
    if (stat(("/" + name).c_str(), &st) != 0) return Fail("stat /" + name);
    if (!PrepareLayer(scratch, merged, name, st.st_mode)) return false;
  }
  std::string upper = scratch + "/upper";
  if (rename(merged.c_str(), upper.c_str()) != 0) return Fail("rename " + merged);
  // The upper layer's root is the device root's "/": keep the host's mode.
  struct stat st;
  if (stat("/", &st) == 0) chmod(upper.c_str(), st.st_mode & 07777);
  std::string options = "lowerdir=/,upperdir=" + upper + ",workdir=" + scratch + "/work";
  if (!MountFs("overlay", root, 0, options)) return false;
  for (const std::string& name : ownMounts) {
    if (!MountLayer(scratch, root, name, false)) return false;
  }
  return true;
}

bool MountDev(const std::string& root) {
  std::string dev = root + "/dev";
  if (!MakeDirs(dev) || !MountFs("tmpfs", dev, MS_NOSUID, "mode=0755")) return false;
  for (const char* node : kDeviceNodes) {
    std::string target = dev + "/" + node;
    if (!MakeFile(target, 0666) || !Bind(std::string("/dev/") + node, target)) return false;
  }
  std::string pts = dev + "/pts";
  if (!MakeDirs(pts) ||
      !MountFs("devpts", pts, MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620")) {
    return false;
  }
  std::string shm = dev + "/shm";
  if (!MakeDirs(shm) || !MountFs("tmpfs", shm, MS_NOSUID | MS_NODEV, "mode=1777")) return false;
  const std::pair<const char*, const char*> links[] = {{"pts/ptmx", "ptmx"},
                                                       {"/proc/self/fd", "fd"},
                                                       {"/proc/self/fd/0", "stdin"},
                                                       {"/proc/self/fd/1", "stdout"},
                                                       {"/proc/self/fd/2", "stderr"}};
  for (const auto& link : links) {
    std::string path = dev + "/" + link.second;
    if (symlink(link.first, path.c_str()) != 0) return Fail("symlink " + path);
  }
  return true;
}

// A kernel entry of /proc worth a link in a covering /proc: names of
// letters, digits, '_' and '-' (process numbers are linked apart).
bool IsLinkableProcName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool IsNumber(const std::string& name) {
  return !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
}

// Process numbers the sandbox's PID namespace hands out when the kernel lets
// it choose its own pid_max: plenty for any device's processes and threads,
// and few links to make.
constexpr long kCoveredPids = 4096;

// Linux keeps pid_max per PID namespace from 6.14 on. Before, the sysctl is
// the machine's own: the sandbox must not write it there.
bool KernelKeepsPidMaxPerNamespace() {
  struct utsname name;
  int major = 0, minor = 0;
  if (uname(&name) != 0 || sscanf(name.release, "%d.%d", &major, &minor) != 2) return false;
  return major > 6 || (major == 6 && minor >= 14);
}

// The highest process number the sandbox can reach, so that a covering
// /proc links every one. Where the kernel allows, the sandbox's own
// namespace is limited to kCoveredPids (numbers wrap around below it, as at
// any pid_max); elsewhere it is the kernel's pid_max, at most 65536.
long CoveredPidCount(const std::string& kernelProc) {
  const std::string pidMaxFile = kernelProc + "/sys/kernel/pid_max";
  if (KernelKeepsPidMaxPerNamespace()) {
    veldos::UniqueFd fd(open(pidMaxFile.c_str(), O_WRONLY | O_CLOEXEC));
    if (fd.Valid() && veldos::WriteAll(fd.Get(), std::to_string(kCoveredPids)).Ok()) {
      return kCoveredPids;
    }
  }
  std::string pidMaxText;
  long pidMax = 32768;
  if (veldos::ReadFile(pidMaxFile.c_str(), &pidMaxText, 64).Ok()) {
    pidMax = std::min(std::max(atol(pidMaxText.c_str()), 1L), 65536L);
  }
  return pidMax;
}

// procfs takes no new files, so a table the kernel lacks (no md driver: no
// mdstat) cannot be bound over. Then the kernel's procfs moves aside and a
// tmpfs at /proc holds the device's tables and, for everything else, a
// link into the kernel's: one per entry, and one per process number the
// sandbox can reach (dangling while no such process runs), so that
// /proc/self and /proc/<pid> of processes started later resolve too.
bool CoverProc(const std::string& root, const std::vector<std::string>& tables,
               const std::string& procDir) {
  const std::string proc = root + "/proc";
  const std::string aside = root + kKernelProcAside;
  if (!MakeDirs(aside)) return false;
  if (mount(proc.c_str(), aside.c_str(), nullptr, MS_MOVE, nullptr) != 0) {
    return Fail("move the kernel's /proc to " + aside);
  }
  if (!MountFs("tmpfs", proc, MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0555")) return false;
  veldos::UniqueDir kernel = veldos::OpenDirectory(aside.c_str());
  if (!kernel.Valid()) return Fail("opendir " + aside);
  while (struct dirent* entry = readdir(kernel.Get())) {
    std::string name = entry->d_name;
    if (!IsLinkableProcName(name) || IsNumber(name) ||
        std::find(tables.begin(), tables.end(), name) != tables.end()) {
      continue;
    }
    std::string link = proc + "/" + name;
    if (symlink((std::string(kKernelProcAside) + "/" + name).c_str(), link.c_str()) != 0) {
      return Fail("symlink " + link);
    }
  }
  const long pidMax = CoveredPidCount(aside);
  for (long pid = 1; pid <= pidMax; ++pid) {
    std::string number = std::to_string(pid);
    std::string link = proc + "/" + number;
    if (symlink((std::string(kKernelProcAside) + "/" + number).c_str(), link.c_str()) != 0) {
      return Fail("symlink " + link);
    }
  }
  for (const std::string& name : tables) {
    std::string text;
    if (!veldos::ReadFile((procDir + "/" + name).c_str(), &text, veldos::kSmallFileMax).Ok()) {
      return Fail("read " + procDir + "/" + name);
    }
    if (!WriteText(proc + "/" + name, text)) return false;
  }
  return true;
}

// The device trees' proc tables over the fresh /proc: bound over the
// kernel's own where it has them, else on a covering /proc (CoverProc).
// Either way they are plain files that the device may rewrite.
bool ShowDeviceProcTables(const std::string& root, const std::string& procDir) {
  const std::string proc = root + "/proc";
  std::vector<std::string> tables;
  bool kernelLacksOne = false;
  for (const char* name : kDeviceProcFiles) {
    if (!IsRegular(procDir + "/" + name)) continue;
    tables.push_back(name);
    if (!Exists(proc + "/" + name)) kernelLacksOne = true;
  }
  if (kernelLacksOne) return CoverProc(root, tables, procDir);
  for (const std::string& name : tables) {
    if (!Bind(procDir + "/" + name, proc + "/" + name)) return false;
  }
  return true;
}

bool MountFreshFileSystems(const RootPlan& plan, const std::string& root,
                           const std::string& procDir) {
  std::string proc = root + "/proc";
  if (!MakeDirs(proc) || !MountFs("proc", proc, MS_NOSUID | MS_NODEV | MS_NOEXEC, "")) {
    return false;
  }
  std::string sys = root + "/sys";
  if (!MakeDirs(sys) || !Bind("/sys", sys)) return false;
  if (!MountDev(root)) return false;
  std::string tmp = root + "/tmp";
  // /tmp and the volumes behave as plain folders of a device's disk would:
  // device nodes and set-id programs in them work.
  if (!MakeDirs(tmp) || !MountFs("tmpfs", tmp, 0, "mode=1777")) return false;
  std::string run = root + "/run";
  if (!MakeDirs(run) || !MountFs("tmpfs", run, MS_NOSUID | MS_NODEV, "mode=0755")) return false;
  // After /run: a covering /proc keeps the kernel's below /run.
  if (!ShowDeviceProcTables(root, procDir)) return false;
  return WriteText(root + kMarkerFile, plan.unprivileged ? "user\n" : "root\n");
}

bool MountVolumes(const RootPlan& plan, const std::string& root) {
  for (const Volume& volume : plan.volumes) {
    std::string target = root + "/volume" + std::to_string(volume.number);
    if (!MakeDirs(target) ||
        !MountFs("tmpfs", target, 0, "mode=0755,size=" + std::to_string(volume.bytes))) {
      return false;
    }
  }
  return true;
}

bool BindHostDirs(const RootPlan& plan, const std::string& root) {
  std::vector<std::string> dirs = plan.hostDirs;
  std::sort(dirs.begin(), dirs.end());  // parents before what they hold
  for (const std::string& dir : dirs) {
    std::string target = root + dir;
    if (!MakeDirs(target) || !Bind(dir, target)) return false;
  }
  if (!plan.deviceZip.empty()) {
    std::string target = root + "/usr/bin/zip";
    std::string aside = root + kInfoZipAside;
    if (IsRegular(target) && (!MakeDirs(aside.substr(0, aside.rfind('/'))) ||
                              !MakeFile(aside, 0755) || !Bind(target, aside))) {
      return false;
    }
    if (!MakeFile(target, 0755) || !Bind(plan.deviceZip, target)) return false;
  }
  return true;
}

bool PivotInto(const std::string& root) {
  // pivot_root(".", ".") stacks the old root on the new one; detaching it
  // then leaves only the device, without a directory to hold the old root.
  if (chdir(root.c_str()) != 0) return Fail("chdir " + root);
  if (syscall(SYS_pivot_root, ".", ".") != 0) return Fail("pivot_root " + root);
  if (umount2(".", MNT_DETACH) != 0) return Fail("detach the host root");
  return chdir("/") == 0 || Fail("chdir /");
}

}  // namespace

bool EnterDeviceRoot(const RootPlan& plan) {
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return Fail("make mounts private");
  }
  const std::string& scratch = plan.scratch;
  if (!MountFs("tmpfs", scratch, 0, "mode=0755")) return false;
  std::string merged = scratch + "/merged";
  std::string procDir = scratch + "/proc";
  std::string root = scratch + "/root";
  if (!MakeDirs(scratch + "/work") || !MakeDirs(root) || !MergeDeviceTrees(plan, merged, procDir)) {
    return false;
  }
  if (plan.unprivileged) {
    if (!MountTopLevelOverlays(scratch, merged, root)) return false;
  } else if (!MountRootOverlay(scratch, merged, root)) {
    return false;
  }
  if (!MountFreshFileSystems(plan, root, procDir) || !MountVolumes(plan, root) ||
      !BindHostDirs(plan, root) || !PivotInto(root)) {
    return false;
  }
  if (!plan.cwd.empty() && chdir(plan.cwd.c_str()) != 0 && chdir("/") != 0) {
    return Fail("chdir /");
  }
  return true;
}

}  // namespace sandbox
