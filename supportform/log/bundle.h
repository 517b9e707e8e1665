// Building the debug bundle: system logs, chosen packages' logs and, for
// collect, the disk performance reports, packed into one zip archive.
// Both builders collect into BASE/SupportFormAttach<pid> and remove that
// work directory on every exit after making it, failures included.
#ifndef SF_BUNDLE_H_
#define SF_BUNDLE_H_

#include <veld/webapi.h>

#include <string>

// The polling task of Log "collect": reads "app_list" and "mask" from the
// request and reports {"finished": false}, then {"finished": true, "path":
// ARCHIVE} (with "masked": the manifest of a masked bundle) or error 4700 on
// `response`. `data` is unused.
void PrepareLogFile(VELD::APIRequest* request, VELD::APIResponse* response, void* data);

// Builds the upload bundle, a file named debug.dat, with the system logs and
// the logs of `pkgId` (empty: none). Each building process gets a directory
// of its own for it, BASE/SupportFormUpload<pid>/debug.dat (mode 0700 / 0600),
// so simultaneous uploads on one base never share a bundle. `mask` is the
// upload's "mask" parameter (null when absent; true masks the bundle, see
// bundle_mask.h), `includeUnmasked` its "include_unmasked" (true keeps the
// files that cannot be masked in a masked bundle, unmasked; null or false
// leaves them out). 0 with the path in `out`; -1 on any failure, `out`
// unchanged.
int PrepareUploadLogFile(std::string& out, const std::string& pkgId,
                         const Json::Value& mask = Json::Value(),
                         const Json::Value& includeUnmasked = Json::Value());

namespace supportform::logs {

// Removes an upload bundle made by PrepareUploadLogFile, and then its
// directory when it is empty. 0 on success; -1 with errno set when the file
// itself could not be removed (the caller logs it).
int RemoveUploadBundle(const std::string& bundlePath);

}  // namespace supportform::logs

#endif  // SF_BUNDLE_H_
