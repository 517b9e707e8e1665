// The device tables, programs and report files of the performance
// diagnosis, named once.
#ifndef SF_PERF_NAMES_H_
#define SF_PERF_NAMES_H_

#include "PerformanceDiagnose/readahead/blockdev_name.h"

namespace supportform::perf {

// The tables copied into each report; the devices come from the second.
inline constexpr char kMdstatPath[] = "/proc/mdstat";
inline constexpr char kPartitionsPath[] = "/proc/partitions";

// Disk identity (-i DEV) and the timed reads; the read-ahead program is
// kBlockdevProgram.
inline constexpr char kHdparmProgram[] = "/usr/bin/hdparm";
inline constexpr char kDdProgram[] = "/bin/dd";

// The two reports, written into the directory Process is given.
inline constexpr char kReadaheadLogName[] = "readahead.log";
inline constexpr char kDiskPerfLogName[] = "disk_performance.log";

}  // namespace supportform::perf

#endif  // SF_PERF_NAMES_H_
