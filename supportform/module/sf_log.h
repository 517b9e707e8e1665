// The module's one logging macro: LOG_ERR messages that begin "%s:%d " with
// the source unit ("main", "supportform_util" or "PerformanceDiagnose") and
// the line. A source file of another unit defines SF_SOURCE_UNIT before it
// includes this header.
#ifndef SF_LOG_H_
#define SF_LOG_H_

#include <syslog.h>

#ifndef SF_SOURCE_UNIT
#define SF_SOURCE_UNIT "main"
#endif

#define SF_LOG(fmt, ...) syslog(LOG_ERR, "%s:%d " fmt, SF_SOURCE_UNIT, __LINE__, ##__VA_ARGS__)

#endif  // SF_LOG_H_
