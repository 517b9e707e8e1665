// How many threads the device's zip compresses with: `zip_threads` in the
// system library's settings (/etc/veld/veldsys.conf), else the number of
// online cores. 1 keeps all work on one thread.
#ifndef VELD_ZIP_THREADS_H_
#define VELD_ZIP_THREADS_H_

namespace veldzip {

// Largest accepted setting.
const int kMaxZipThreads = 1024;

// The setting, or the online cores when it is absent; a value that is not a
// whole number from 1 to kMaxZipThreads is reported on standard error and
// the default used.
int ZipThreads();

}  // namespace veldzip

#endif  // VELD_ZIP_THREADS_H_
