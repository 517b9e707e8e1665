// outcome: what became of one of the caller's collect tasks ("task_id"):
// {"task_id", "state": "running" | "finished" | "failed" | "stopped",
//  "cause": why it failed (failure_cause.h) or null}. Log "status" answers a
// failed task with its error code alone; this is where the page learns the
// cause, to say what went wrong and what to do.
#include "SupportBundles.h"
#include "bundle_tasks.h"

namespace supportbundles {
namespace {

const char* StateOf(const VELD::TaskRecord& record) {
  if (record.state == VELD::TaskState::kStopped) return "stopped";
  const Json::Value status = VELD::APIPolling::StatusRecord(record);
  if (!status["success"].asBool() || record.state == VELD::TaskState::kFailed) return "failed";
  if (status["data"].isObject() && status["data"]["finished"].asBool()) return "finished";
  return "running";
}

void Outcome(VELD::APIRequest* request, VELD::APIResponse* response) {
  std::string taskId;
  VELD::TaskRecord record;
  if (!ReadOwnTaskRecord(request, response, &taskId, &record)) return;
  Json::Value data(Json::objectValue);
  data["task_id"] = taskId;
  data["state"] = StateOf(record);
  data["cause"] = Json::Value();
  if (data["state"] == "failed") {
    const Json::Value& progress = record.progress;
    // A task that died without noting a cause failed for a reason only the
    // system log knows.
    Json::Value unknown(Json::objectValue);
    unknown["kind"] = "internal";
    data["cause"] =
        progress.isObject() && progress["step"] == "failed" && progress["cause"].isObject()
            ? progress["cause"]
            : unknown;
  }
  response->SetSuccess(data);
}

}  // namespace

void SupportBundleOutcome(VELD::APIRequest* request, VELD::APIResponse* response) {
  RunBundleHandler("outcome", Outcome, request, response);
}

}  // namespace supportbundles
