/*
 * Keeps a record file and a lock file per device under kReadaheadRecordDir and changes read-ahead
 * by running blockdev. ReadaheadGuard goes from device path to file names, and its record methods
 * rely on the caller having checked Locked() first. RestoreLeftReadahead goes the other way: the
 * record's file name gives the lock, its text the device path. Both arrive at the same lock file,
 * which is what keeps them from changing one disk together.
 */
#include "PerformanceDiagnose/readahead/readahead_record.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <veld/sys.h>

#include <algorithm>

#include "PerformanceDiagnose/readahead/blockdev_name.h"
#include "veld/os/env.h"
#include "veld/os/file_io.h"

namespace supportform::perf {
namespace {

constexpr char kRecordSuffix[] = ".record";
constexpr char kLockSuffix[] = ".lock";
constexpr size_t kMaxRecordBytes = 256;
constexpr int kRetryMs = 20;

// "/dev/md2" -> "md2"; a name with folders ("/dev/mapper/x") keeps them
// apart with '!', as the kernel names such devices in /sys.
std::string FileNameOf(const std::string& dev) {
  const std::string prefix = "/dev/";
  std::string name = dev.compare(0, prefix.size(), prefix) == 0 ? dev.substr(prefix.size()) : dev;
  // A '/' left in the name would point PathFor into a subdirectory that OpenLock does not create.
  std::replace(name.begin(), name.end(), '/', '!');
  return name;
}

std::string PathFor(const std::string& name, const char* suffix) {
  return std::string(kReadaheadRecordDir) + "/" + name + suffix;
}

veldos::UniqueFd OpenLock(const std::string& name) {
  if (!veldos::MakeDirs(kReadaheadRecordDir, 0700).Ok()) return veldos::UniqueFd();
  // A flock belongs to the open file description, so without O_CLOEXEC a program started during a
  // sweep could keep the lock after this process died.
  return veldos::UniqueFd(veldos::CurrentEnv().OpenAt(AT_FDCWD, PathFor(name, kLockSuffix).c_str(),
                                                      O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                                                      0600));
}

// A record holds the device path and its value, one per line.
bool ReadRecord(const std::string& path, std::string* dev, std::string* value) {
  std::string text;
  if (!veldos::ReadFile(path.c_str(), &text, kMaxRecordBytes, true).Ok()) return false;
  size_t newline = text.find('\n');
  // "/dev/md2\n256\n" gives "/dev/md2" and "256"; text without a newline has no value part and
  // counts as no record.
  if (newline == std::string::npos) return false;
  *dev = text.substr(0, newline);
  *value = text.substr(newline + 1);
  if (!value->empty() && value->back() == '\n') value->pop_back();
  return !dev->empty() && !value->empty();
}

bool LockWithin(int fd, int waitMs) {
  // With waitMs 50 it tries at about 0, 20, 40 and 60 ms, so the wait can overrun by up to one
  // step; 0 tries once.
  for (int waited = 0;; waited += kRetryMs) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK || waited >= waitMs) return false;
    usleep(kRetryMs * 1000);
  }
}

}  // namespace

int ApplyReadahead(const std::string& value, const std::string& dev) {
  return VLIBCExecl(kBlockdevProgram, VLIBC_EXEC_QUIET, "--setra", value.c_str(), dev.c_str(),
                    (char*)NULL);
}

ReadaheadGuard::ReadaheadGuard(const std::string& dev, const std::function<void()>& onWait)
    : dev_(dev), record_(PathFor(FileNameOf(dev), kRecordSuffix)) {
  veldos::UniqueFd lock = OpenLock(FileNameOf(dev));
  if (!lock.Valid()) return;
  if (flock(lock.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (onWait) onWait();
    int result;
    do {
      // A signal can interrupt the blocking call, which is no reason to give up the wait.
      result = flock(lock.Get(), LOCK_EX);
    } while (result != 0 && errno == EINTR);
    if (result != 0) return;
  }
  lock_ = std::move(lock);
}

std::string ReadaheadGuard::LeftValue() const {
  std::string dev, value;
  return ReadRecord(record_, &dev, &value) ? value : "";
}

int ReadaheadGuard::Record(const std::string& value) const {
  // The path is stored because the file name cannot be turned back reliably: a '!' in it may have
  // been there from the start.
  return veldos::WriteFileAtomic(record_, dev_ + "\n" + value + "\n",
                                 veldos::AtomicWrite{veldos::kDurable, 0600})
                 .Ok()
             ? 0
             : -1;
}

void ReadaheadGuard::Forget() const { unlink(record_.c_str()); }

std::vector<LeftReadahead> RestoreLeftReadahead(int waitMs) {
  std::vector<LeftReadahead> restored;
  const std::string suffix = kRecordSuffix;
  for (const std::string& entry : veldos::EntryNames(kReadaheadRecordDir)) {
    if (entry.size() <= suffix.size() ||
        entry.compare(entry.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    std::string name = entry.substr(0, entry.size() - suffix.size());
    veldos::UniqueFd lock = OpenLock(name);
    // waitMs applies to each record anew, so several held disks add up.
    if (!lock.Valid() || !LockWithin(lock.Get(), waitMs)) continue;
    // Read under the lock: the sweep that held it may have put the value
    // back and removed its record meanwhile.
    LeftReadahead left;
    std::string record = PathFor(name, kRecordSuffix);
    if (!ReadRecord(record, &left.dev, &left.value)) continue;
    left.restored = ApplyReadahead(left.value, left.dev) >= 0;
    // Removed while the lock is still held; later, this could delete the record of a sweep that
    // had just started.
    if (left.restored) unlink(record.c_str());
    restored.push_back(left);
  }
  return restored;
}

}  // namespace supportform::perf
