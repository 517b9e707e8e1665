// The device fixture: puts the sandbox's device back into a known state.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <set>

#include "harness.h"
#include "internal.h"

namespace veldtest {
namespace {

// SetInfo, GetInfo and HasInfo work on this file, which a reset leaves empty; the device facts
// live apart from it, in kDefaultsConf.
constexpr char kInfoConf[] = "/etc/veldinfo.conf";
constexpr char kDefaultsConf[] = "/etc.defaults/veldinfo.conf";
constexpr char kVersionFile[] = "/etc.defaults/VERSION";
constexpr char kHwVersionFile[] = "/etc.defaults/hw_version";
constexpr char kPackagesDir[] = "/var/packages";
constexpr char kVeldEtc[] = "/etc/veld";
constexpr char kSchedulerStore[] = "/etc/veld/scheduler";
constexpr char kWebapiState[] = "/run/veld-webapid";
// The support centre's lasting state (the history of support requests).
constexpr char kModuleState[] = "/var/lib/veld/supportform";
constexpr char kModuleRunState[] = "/run/veld";  // e.g. the read-ahead records
// A reset removes these whole and does not make them again, unlike kPackagesDir and kVeldEtc,
// which come back as empty directories.
const char* const kTempBases[] = {"/tmp/@tmp", "/root/@tmp"};
constexpr char kFillerPrefix[] = ".veldtest-filler-";

constexpr char kDefaultVersion[] =
    "majorversion=\"7\"\n"
    "minorversion=\"2\"\n"
    "productversion=\"7.2\"\n"
    "buildphase=\"GM\"\n"
    "buildnumber=\"64570\"\n"
    "smallfixnumber=\"0\"\n"
    "builddate=\"2024/06/11\"\n";
constexpr char kDefaultHwVersion[] = "VS-920\n";

// Stand-ins installed through the fixture, removed by the next reset.
std::set<std::string>& FixtureStandins() {
  static std::set<std::string>* paths = new std::set<std::string>;
  return *paths;
}

// Replaces the whole file, so facts left by an earlier test vanish. Values are written without
// escaping and must not hold a newline.
void WriteFacts(const std::map<std::string, std::string>& facts) {
  std::string text;
  for (const auto& fact : facts) text += fact.first + "=\"" + fact.second + "\"\n";
  WriteFile(kDefaultsConf, text);
}

}  // namespace

std::map<std::string, std::string> DefaultDeviceFacts() {
  return {
      {"serial_number", "2280VLD123456"},
      {"original_serial_number", "2280VLD123456"},
      {"edition", "physical"},
      {"ha_running", "no"},
      {"fan_num", "2"},
      {"upnpmodelname", "VS-920"},
      {"volumes", ""},
  };
}

void DeviceTest::SetUp() { ResetDevice(); }

void DeviceTest::TearDown() {
  // Innermost first, so that a tmpfs over a volume's folder goes before it.
  for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) {
    // A lazy detach succeeds even while something still holds a file open on the mount. A failure
    // is reported and the loop goes on, so the other mounts still get their turn.
    if (umount2(it->c_str(), MNT_DETACH) != 0) {
      ADD_FAILURE() << "umount " << *it << ": " << strerror(errno);
    }
  }
  mounts_.clear();
}

void DeviceTest::ResetDevice() {
  // Never fail and carry on: a derived fixture's SetUp would go on writing
  // its stand-ins onto the machine.
  if (!InsideSandbox()) {
    fprintf(stderr, "device tests run only inside veld-sandbox; stopping before any write\n");
    // Ends the whole test program at once, without running exit handlers or static destructors.
    _exit(125);
  }
  Syslog();
  WriteFile(kInfoConf, "");
  WriteFacts(DefaultDeviceFacts());
  WriteFile(kVersionFile, kDefaultVersion);
  WriteFile(kHwVersionFile, kDefaultHwVersion);
  internal::EmptyDir(kPackagesDir);
  internal::EmptyDir(kVeldEtc);
  // Must follow the emptying of kVeldEtc, which contains this directory and would take it away
  // again.
  MakeDirs(kSchedulerStore);
  for (const char* base : kTempBases) RemoveAll(base);
  RemoveAll(kWebapiState);
  RemoveAll(kModuleState);
  RemoveAll(kModuleRunState);
  for (const std::string& path : FixtureStandins()) {
    RemoveAll(path);
    RemoveAll(internal::StandinRecordDir(path));
  }
  // Forgotten only after the loop, which walks this same set.
  FixtureStandins().clear();
  Syslog().Clear();
}

void DeviceTest::SetInfo(const std::string& key, const std::string& value) {
  internal::SetSetting(kInfoConf, key, value, false);
}

std::string DeviceTest::GetInfo(const std::string& key) { return SettingsValue(kInfoConf, key); }

bool DeviceTest::HasInfo(const std::string& key) { return HasKey(kInfoConf, key); }

void DeviceTest::SetDeviceFact(const std::string& key, const std::string& value) {
  internal::SetSetting(kDefaultsConf, key, value, false);
}

void DeviceTest::RemoveDeviceFact(const std::string& key) {
  // With the last argument true the key's lines are dropped and the empty value is not used.
  internal::SetSetting(kDefaultsConf, key, "", true);
}

void DeviceTest::InstallPackage(const std::string& id,
                                const std::map<std::string, std::string>& info) {
  std::string text;
  for (const auto& entry : info) text += entry.first + "=\"" + entry.second + "\"\n";
  // WriteFile makes the package's directory on the way; installing the same id again replaces its
  // INFO.
  WriteFile(std::string(kPackagesDir) + "/" + id + "/INFO", text);
}

// A size of 0 means no limit to tmpfs, so a bounded volume needs a positive number of bytes.
void DeviceTest::MountTmpfs(const std::string& path, unsigned long long bytes) {
  MakeDirs(path);
  std::string options = "mode=0755,size=" + std::to_string(bytes);
  if (mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    ADD_FAILURE() << "mount tmpfs on " << path << ": " << strerror(errno);
    return;
  }
  // Recorded only once mounted, so TearDown does not try to unmount a path where the mount failed.
  mounts_.push_back(path);
}

// The "volumes" fact is a list parted by spaces, one number:type entry for each call: volume 1
// with type code 3 gives "1:3", and volume 2 with type code 4 then makes it "1:3 2:4".
void DeviceTest::MountVolume(int n, unsigned long long bytes, int typeCode) {
  MountTmpfs("/volume" + std::to_string(n), bytes);
  std::string volumes = SettingsValue(kDefaultsConf, "volumes");
  std::string entry = std::to_string(n) + ":" + std::to_string(typeCode);
  SetDeviceFact("volumes", volumes.empty() ? entry : volumes + " " + entry);
}

// Leaves exactly `bytesLeft` free by growing one filler file and measuring again. With 4096-byte
// blocks, 40960 bytes available and 8192 to leave, the filler starts at 32768; if metadata takes a
// block, only 4096 stay free, so it is cut to 28672 and the next round finds 8192.
void DeviceTest::FillTo(const std::string& dir, unsigned long long bytesLeft) {
  // Earlier fillers go first, so the free space can go up as well as down.
  for (const std::string& name : internal::ListDir(dir)) {
    if (name.compare(0, sizeof kFillerPrefix - 1, kFillerPrefix) == 0) RemoveAll(dir + "/" + name);
  }
  struct statfs fs;
  if (statfs(dir.c_str(), &fs) != 0) {
    GTEST_FAIL() << "statfs " << dir << ": " << strerror(errno);
  }
  unsigned long long blockSize = fs.f_bsize;
  // Free space moves in whole blocks, so any other target could never be met exactly.
  if (bytesLeft % blockSize != 0) {
    GTEST_FAIL() << "FillTo(" << dir << ", " << bytesLeft << "): not a multiple of the block size "
                 << blockSize;
  }
  unsigned long long available = fs.f_bavail * blockSize;
  if (available < bytesLeft) {
    GTEST_FAIL() << "FillTo(" << dir << "): only " << available
                 << " bytes available, asked to leave " << bytesLeft;
  }
  std::string filler = dir + "/" + kFillerPrefix + "0";
  int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) GTEST_FAIL() << "create " << filler << ": " << strerror(errno);
  // The file system's own metadata may take a block too: shrink step by step
  // until the free space is exactly right.
  unsigned long long size = available - bytesLeft;
  for (int attempt = 0; attempt < 64; ++attempt) {
    // fallocate reserves real blocks, where a merely extended sparse file would leave the free
    // space as it was. It rejects a length of 0, hence the test of `size`.
    if (size > 0 && fallocate(fd, 0, 0, static_cast<off_t>(size)) != 0) {
      // GTEST_FAIL returns from the function, so the descriptor has to be closed before it.
      close(fd);
      GTEST_FAIL() << "fallocate " << filler << ": " << strerror(errno);
    }
    if (statfs(dir.c_str(), &fs) != 0) break;
    unsigned long long now = fs.f_bavail * blockSize;
    if (now == bytesLeft) {
      close(fd);
      return;
    }
    if (now > bytesLeft) {
      size += now - bytesLeft;
      continue;
    }
    unsigned long long over = bytesLeft - now;
    // Cutting more than the filler holds would wrap the unsigned subtraction, so the loop gives up
    // instead.
    if (over > size || ftruncate(fd, static_cast<off_t>(size - over)) != 0) break;
    size -= over;
  }
  close(fd);
  // The last allowed round may have cut the filler to the right size without measuring it, so the
  // space is checked once more before failing.
  if (statfs(dir.c_str(), &fs) != 0 || fs.f_bavail * blockSize != bytesLeft) {
    ADD_FAILURE() << "FillTo(" << dir << "): cannot leave exactly " << bytesLeft << " bytes";
  }
}

Standin DeviceTest::InstallStandin(const std::string& path, const StandinSpec& spec) {
  // Noted before the installation, so that the next reset also clears up one that stopped halfway.
  FixtureStandins().insert(path);
  return Standin::Install(path, spec);
}

}  // namespace veldtest
