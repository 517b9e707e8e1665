// Serving a finished collect archive: the resolved path must name one of the
// module's bundle archives (see archive_name.h).
#ifndef SF_DOWNLOAD_H_
#define SF_DOWNLOAD_H_

#include <optional>
#include <string>

// The resolved path of `path` when it names a bundle archive
// (IsServableArchive); nothing otherwise (the cause is logged).
std::optional<std::string> VerifyLogPath(const std::string& path);

#endif  // SF_DOWNLOAD_H_
