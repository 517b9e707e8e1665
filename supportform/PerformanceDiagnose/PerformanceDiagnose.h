// Disk performance diagnosis for the debug bundle: "readahead.log" (a sweep
// over four read-ahead settings with timed reads on each data RAID device)
// and "disk_performance.log" (model lines and timed reads of each disk).
// Both start with copies of /proc/mdstat and /proc/partitions.
//
// Devices come from /proc/partitions; the tests on their paths are substring
// tests: disks contain "sd", "sas" or "sata"; a device containing the
// remembered disk path is that disk's partition; a data RAID device contains
// "md" but neither "md0" nor "md1" (so /dev/md10../dev/md19 are skipped too).
//
// The work runs /usr/bin/hdparm, /sbin/blockdev and /bin/dd; each timed read
// moves 2 GiB, so a diagnosis takes minutes and is run only from the
// background bundle task.
#ifndef PERFORMANCE_DIAGNOSE_H_
#define PERFORMANCE_DIAGNOSE_H_

#include <stdio.h>
#include <sys/time.h>

#include <functional>
#include <string>

namespace supportform::perf {

// The timing line of one timed read, "real\t%dm %.2lfs\n": whole minutes
// from the truncated elapsed seconds, the rest rounded only when printed.
std::string PerformanceTimingLine(const struct timeval& start, const struct timeval& end);

}  // namespace supportform::perf

class PerformanceDiagnose {
 public:
  // Told of each device before its timed reads: the report being written
  // ("readahead" or "disk_performance") and the device path.
  typedef std::function<void(const char* report, const char* devPath)> DeviceObserver;

  PerformanceDiagnose();
  void SetDeviceObserver(const DeviceObserver& observer) { deviceObserver_ = observer; }

  // Writes DIR/readahead.log, then DIR/disk_performance.log. 0 on success,
  // -1 on failure (a report keeps what was written up to the failure).
  int Process(const char* dir);

  int ReadaheadDiagnoseLoad();
  int DiskPerformanceDiagnoseLoad();
  // Copies /proc/mdstat and /proc/partitions into `report`.
  int BasicInformationGet(FILE* report);
  // Writes "DEV:" and hdparm's "Model" lines for a disk that is not a
  // partition of `rememberedDisk`; writes nothing for other devices.
  int DiskInformationGet(FILE* report, const char* devPath, const char* rememberedDisk);
  // Two timed reads of `devPath`, one timing line each.
  int PerformanceTest(FILE* report, const char* devPath);

 private:
  char szReadaheadLogPath[4096];
  char szDiskPerfLogPath[4096];
  DeviceObserver deviceObserver_;
};

#endif  // PERFORMANCE_DIAGNOSE_H_
