// Builds the throwaway device root and moves the calling process into it.
//
// Runs in the sandbox's first process, which must already be in new mount
// and PID namespaces (and a user namespace for the unprivileged form). On
// return the process's root is the device: the host's own root overlaid with
// the device trees and a fresh writable layer on a tmpfs, fresh /proc, /sys,
// /dev, /tmp and /run, the volumes, the kept host directories and the
// device's zip. The writable layer lives only in this mount namespace and
// disappears with it.
#ifndef VELD_SANDBOX_DEVICE_ROOT_H_
#define VELD_SANDBOX_DEVICE_ROOT_H_

#include <string>
#include <vector>

#include "options.h"

namespace sandbox {

// Marker file inside every device; the test harness refuses to touch
// /dev/log or reset settings without it.
constexpr const char kMarkerFile[] = "/run/veld-sandbox";

// Where the host's own /usr/bin/zip (Debian's Info-ZIP) stays reachable
// once the device's zip covers /usr/bin/zip: the benchmarks' anchor.
constexpr const char kInfoZipAside[] = "/run/veld-sandbox-aside/info-zip";
// Where the kernel's procfs lies when the device's proc tables cover /proc
// (a kernel without one of them, such as mdstat without the md driver).
constexpr const char kKernelProcAside[] = "/run/veld-sandbox-aside/proc";

struct RootPlan {
  std::vector<std::string> devices;  // canonical paths, bottom-most first
  std::vector<Volume> volumes;
  std::vector<std::string> hostDirs;  // canonical paths kept visible read-write
  std::string deviceZip;              // bound over /usr/bin/zip when not empty
  std::string scratch;                // empty host directory for the tmpfs
  std::string cwd;                    // entered afterwards when it exists
  bool unprivileged = false;          // user namespace form
};

// False (after printing why) when any step fails; the process should then
// exit, which tears down everything it mounted.
bool EnterDeviceRoot(const RootPlan& plan);

}  // namespace sandbox

#endif  // VELD_SANDBOX_DEVICE_ROOT_H_
