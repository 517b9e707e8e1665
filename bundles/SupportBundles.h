// libwebapi-SupportBundles.so: the debug bundles an administrator keeps.
//
// API "VELD.Core.SupportForm.Bundle", version 1:
//   list    the finished archives in the temporary bases and the caller's
//           collect tasks still running
//   delete  removes one finished archive and its sidecar files
//   cancel  stops one of the caller's running collect tasks and removes its
//           work directory and partial archive
//   manifest the manifest of one masked bundle (what goes out: files, sizes,
//           counts of replaced items)
//   outcome what became of one of the caller's collect tasks, with the cause
//           of a failure
//   check   the free space of each place a bundle may be built in, and
//           whether the support server and the account service answer
//   history the support requests the caller sent from this device
// Archives are those Log "download" serves (IsServableArchive); the host
// loads this module like the support centre module and calls GetAPITable
// (entry.cpp).
#ifndef SUPPORT_BUNDLES_H_
#define SUPPORT_BUNDLES_H_

#include <veld/webapi.h>

#define SB_EXPORT __attribute__((visibility("default")))

namespace supportbundles {

SB_EXPORT void SupportBundleList(VELD::APIRequest* request, VELD::APIResponse* response);
SB_EXPORT void SupportBundleDelete(VELD::APIRequest* request, VELD::APIResponse* response);
SB_EXPORT void SupportBundleCancel(VELD::APIRequest* request, VELD::APIResponse* response);
SB_EXPORT void SupportBundleManifest(VELD::APIRequest* request, VELD::APIResponse* response);
SB_EXPORT void SupportBundleOutcome(VELD::APIRequest* request, VELD::APIResponse* response);
SB_EXPORT void SupportBundleCheck(VELD::APIRequest* request, VELD::APIResponse* response);
SB_EXPORT void SupportBundleHistory(VELD::APIRequest* request, VELD::APIResponse* response);

// Error codes of the bundle API (documented in the README).
enum SupportBundleError {
  SB_ERR_NO_PARAMETER = 114,     // "path" / "task_id" absent or empty
  SB_ERR_POLLING = 117,          // the polling service could not give the task (data: its error)
  SB_ERR_FAILED = 4700,          // removing failed; the cause is in syslog
  SB_ERR_NOT_AN_ARCHIVE = 4710,  // the path is not a bundle archive download would serve
  SB_ERR_NOT_YOUR_TASK = 4711,   // not a collect task, or another user's
  SB_ERR_RUNNING = 4712,         // delete: the archive is still being written; use cancel
  SB_ERR_NOT_RUNNING = 4713,     // cancel: the task has already ended
  SB_ERR_NOT_MASKED = 4714,      // manifest: the bundle was not masked, it has none
};

}  // namespace supportbundles

#endif  // SUPPORT_BUNDLES_H_
