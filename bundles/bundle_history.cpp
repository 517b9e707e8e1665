// history: the support requests the caller sent from this device, newest
// first: {"requests": [RECORD...]} (request_history.h). Another user's
// requests are never listed.
#include "SupportBundles.h"
#include "bundle_tasks.h"
#include "module/outcomes/request_history.h"

namespace supportbundles {
namespace {

void History(VELD::APIRequest* request, VELD::APIResponse* response) {
  Json::Value data(Json::objectValue);
  data["requests"] = supportform::outcomes::RequestRecordsOf(request->Context().user);
  response->SetSuccess(data);
}

}  // namespace

void SupportBundleHistory(VELD::APIRequest* request, VELD::APIResponse* response) {
  RunBundleHandler("history", History, request, response);
}

}  // namespace supportbundles
