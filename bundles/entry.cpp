#include "SupportBundles.h"
#include "expiry_task.h"

namespace supportbundles {

typedef struct _tag_bundle_api_row_ {
  const char* szAPI;
  int version;
  const char* szMethod;
  void (*handler)(VELD::APIRequest* request, VELD::APIResponse* response);
} SUPPORT_BUNDLES_API_ROW;

namespace {

const SUPPORT_BUNDLES_API_ROW kTable[] = {
    {"VELD.Core.SupportForm.Bundle", 1, "list", SupportBundleList},
    {"VELD.Core.SupportForm.Bundle", 1, "delete", SupportBundleDelete},
    {"VELD.Core.SupportForm.Bundle", 1, "cancel", SupportBundleCancel},
    {"VELD.Core.SupportForm.Bundle", 1, "manifest", SupportBundleManifest},
    {"VELD.Core.SupportForm.Bundle", 1, "outcome", SupportBundleOutcome},
    {"VELD.Core.SupportForm.Bundle", 1, "check", SupportBundleCheck},
    {"VELD.Core.SupportForm.Bundle", 1, "history", SupportBundleHistory},
    {nullptr, 0, nullptr, nullptr},
};

}  // namespace
}  // namespace supportbundles

extern "C" {

// Registers the expiry task (once: an existing one is kept) and returns the
// table of its rows and the all-zero end row.
SB_EXPORT const supportbundles::SUPPORT_BUNDLES_API_ROW* GetAPITable(void);

}  // extern "C"

extern "C" const supportbundles::SUPPORT_BUNDLES_API_ROW* GetAPITable(void) {
  // The host calls this once when it loads the module: the moment to make
  // sure the expiry task is scheduled.
  supportbundles::RegisterExpiryTaskForModule();
  return supportbundles::kTable;
}
