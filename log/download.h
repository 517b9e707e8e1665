// Serving a finished collect archive: the resolved path must lie in a
// bundle work area (/root/@tmp/SupportFormAttach..., /tmp/@tmp/SupportFormAttach...
// or /volumeN/@tmp/SupportFormAttach...).
#ifndef SF_DOWNLOAD_H_
#define SF_DOWNLOAD_H_

#include <optional>
#include <string>

// The resolved path of `path` when it lies in a work area; nothing
// otherwise (the cause is logged).
std::optional<std::string> VerifyLogPath(const std::string& path);

#endif  // SF_DOWNLOAD_H_
