// The device tables, programs and report files of the performance
// diagnosis, named once.
#ifndef SF_PERF_NAMES_H_
#define SF_PERF_NAMES_H_

namespace supportform::perf {

// The tables copied into each report; the devices come from the second.
inline constexpr char kMdstatPath[] = "/proc/mdstat";
inline constexpr char kPartitionsPath[] = "/proc/partitions";

// Disk identity (-i DEV), read-ahead (--getra DEV, --setra VALUE DEV) and
// the timed reads.
inline constexpr char kHdparmProgram[] = "/usr/bin/hdparm";
inline constexpr char kBlockdevProgram[] = "/sbin/blockdev";
inline constexpr char kDdProgram[] = "/bin/dd";

// The two reports, written into the directory Process is given.
inline constexpr char kReadaheadLogName[] = "readahead.log";
inline constexpr char kDiskPerfLogName[] = "disk_performance.log";

}  // namespace supportform::perf

#endif  // SF_PERF_NAMES_H_
