// Working space and packing of the debug bundle.
//
// A temporary base is a directory "@tmp" on a data volume, under /root or
// under /tmp, on a file system with at least kBundleSpaceThreshold bytes
// available. Bundles are packed with the device's /usr/bin/zip.
#ifndef SF_ARCHIVE_H_
#define SF_ARCHIVE_H_

#include <string>

#include "log/archives/log_names.h"

// 0 when the file system holding `path` has at least kBundleSpaceThreshold
// bytes available to unprivileged users; -1 otherwise or when it cannot be
// queried.
int CheckFreeSpace(const std::string& path);

// 0 with `out` set to the chosen base (/volumeN/@tmp, /root/@tmp or
// /tmp/@tmp, first with room); -1 when none has room, `out` unchanged. The
// base is not created here.
int GetAttachTmpDir(std::string& out);

// Packs directory `src` into the zip archive `dst` (absolute, outside `src`)
// with entry names relative to `src`; when `src` cannot be entered, with
// `src` as given. An archive already at `dst` is removed first, so old
// entries never survive. The archive is created readable by its owner only.
// 0 when zip succeeded, -1 otherwise (a partial archive may remain).
int CompressArchive(const std::string& dst, const std::string& src);

#endif  // SF_ARCHIVE_H_
