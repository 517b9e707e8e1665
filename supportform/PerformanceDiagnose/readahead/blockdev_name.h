// The program that reads and sets a disk's read-ahead (--getra DEV,
// --setra VALUE DEV).
#ifndef SF_PERF_BLOCKDEV_NAME_H_
#define SF_PERF_BLOCKDEV_NAME_H_

namespace supportform::perf {

inline constexpr char kBlockdevProgram[] = "/sbin/blockdev";

}  // namespace supportform::perf

#endif  // SF_PERF_BLOCKDEV_NAME_H_
