// check: what the page asks before Collect and Send, so that it can warn:
// {"needed": BYTES, "bases": [{"path", "free", "enough"}...],
//  "support_server": PROBE, "account_service": PROBE} (base_space.h,
// service_probe.h). Answers within a few seconds whatever the network does.
#include "SupportBundles.h"
#include "bundle_tasks.h"
#include "log/archives/base_space.h"
#include "log/archives/log_names.h"
#include "module/outcomes/service_probe.h"

namespace supportbundles {
namespace {

void Check(VELD::APIRequest* /*request*/, VELD::APIResponse* response) {
  Json::Value data = supportform::outcomes::ProbeServices();
  data["needed"] = supportform::logs::kBundleSpaceThreshold;
  data["bases"] = supportform::logs::BaseSpaces();
  response->SetSuccess(data);
}

}  // namespace

void SupportBundleCheck(VELD::APIRequest* request, VELD::APIResponse* response) {
  RunBundleHandler("check", Check, request, response);
}

}  // namespace supportbundles
