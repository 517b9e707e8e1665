// The read-ahead a diagnosis found on a disk, kept in a file for as long as
// the disk runs at a trial setting, and the lock that lets one diagnosis at a
// time change a disk's read-ahead.
//
// A sweep takes the disk's lock (ReadaheadGuard), records the value it found
// before its first change and removes the record once the value is back. A
// sweep that is killed cannot set it back: its record stays, and whoever
// next gets the disk's lock sets the recorded value back (the next
// diagnosis, Bundle cancel, the expiry: RestoreLeftReadahead). The kernel
// drops the lock with the killed process. The records live under /run,
// which starts empty at boot, exactly when the kernel resets the
// read-ahead, so a record never outlives the setting it describes.
#ifndef SF_PERF_READAHEAD_RECORD_H_
#define SF_PERF_READAHEAD_RECORD_H_

#include <functional>
#include <string>
#include <vector>

#include "veld/os/fd.h"

namespace supportform::perf {

inline constexpr char kReadaheadRecordDir[] = "/run/veld/readahead";

// blockdev --setra VALUE DEV; VLIBCExecl's result (negative: failed).
int ApplyReadahead(const std::string& value, const std::string& dev);

class ReadaheadGuard {
 public:
  // Takes `dev`'s lock, waiting while another diagnosis holds it;
  // `onWait` is called once before waiting. Locked() is false when the lock
  // file cannot be made (errno set).
  ReadaheadGuard(const std::string& dev, const std::function<void()>& onWait);
  ReadaheadGuard(const ReadaheadGuard&) = delete;
  ReadaheadGuard& operator=(const ReadaheadGuard&) = delete;

  bool Locked() const { return lock_.Valid(); }
  // The value an earlier, killed sweep left recorded; "" when none.
  std::string LeftValue() const;
  // Records `value` as the disk's own, durably, before the first change.
  // 0, or -1 with errno set.
  int Record(const std::string& value) const;
  // Removes the record once the disk has its own value back.
  void Forget() const;

 private:
  std::string dev_;
  std::string record_;
  veldos::UniqueFd lock_;
};

struct LeftReadahead {
  std::string dev;
  std::string value;
  bool restored = false;  // false: blockdev failed, the record stays
};

// Sets back every recorded value whose disk no running diagnosis holds (a
// running one sets its own back). A lock still held by a process being
// killed is waited for up to `waitMs`.
std::vector<LeftReadahead> RestoreLeftReadahead(int waitMs);

}  // namespace supportform::perf

#endif  // SF_PERF_READAHEAD_RECORD_H_
