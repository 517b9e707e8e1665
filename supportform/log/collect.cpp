#include <veld/webapi.h>

#include <exception>

#include "log/archives/bundle_files.h"
#include "log/archives/log_names.h"
#include "log/archives/request_text.h"
#include "log/bundle.h"
#include "log/collect_progress.h"
#include "module/SupportForm.h"
#include "module/frame/handler_frame.h"
#include "module/log_text.h"
#include "module/sf_log.h"

namespace supportform::logs {
namespace {

// Members of a status record, read without letting jsoncpp throw.
const Json::Value& Member(const Json::Value& object, const char* key) {
  static const Json::Value kNull;
  if (!object.isObject() || !object.isMember(key)) return kNull;
  return object[key];
}

void AnswerStatus(VELD::APIRequest* request, VELD::APIResponse* response) {
  VELD::APIPolling polling(request);
  std::string taskId = RequestText(request, "task_id");
  if (taskId.empty()) {
    response->SetError(SF_ERR_NO_TASK_ID);
    return;
  }
  VELD::TaskRecord task;
  if (!polling.Read(taskId, &task)) {
    SF_LOG("Internal error task_id=%s", LogSafeText(taskId).c_str());
    response->SetError(SF_ERR_INTERNAL, Json::Value(polling.GetError()));
    return;
  }
  const Json::Value record = VELD::APIPolling::StatusRecord(task);
  const Json::Value& success = Member(record, "success");
  if (!success.isBool() || !success.asBool()) {
    // A failed task keeps answering its error; it is not stopped here.
    const Json::Value& code = Member(Member(record, "error"), "code");
    response->SetError(code.isInt() ? code.asInt() : SF_ERR_FAILED);
    return;
  }
  Json::Value data = Member(record, "data");
  const Json::Value& finished = Member(data, "finished");
  if (finished.isBool() && finished.asBool()) {
    // A masked bundle's manifest is kept once, beside its archive (and, for
    // whoever opens the bundle, inside it); the answer carries that copy.
    const Json::Value manifest = ReadManifestSidecar(Member(data, "path").asString());
    if (!manifest.isNull()) data["masked"] = manifest;
    polling.Stop(taskId, true);
  } else if (data.isObject() && task.state == VELD::TaskState::kStopped) {
    // Cancelled: it will never finish, which its followers should learn.
    data["progress"]["step"] = "stopped";
  } else if (data.isObject() && task.progress.isObject()) {
    data["progress"] = task.progress;  // the step the running task is at
    AddZipBytes(taskId, &data["progress"]);
  }
  response->SetSuccess(data);
}

}  // namespace
}  // namespace supportform::logs

using namespace supportform::logs;
using supportform::AnswerErrorIfUnanswered;
using supportform::RunHandlerFrame;

void SupportFormCollectLog(VELD::APIRequest* request, VELD::APIResponse* response) {
  VELD::APIPolling polling;
  polling.SetRequest(request);
  polling.SetGroupAttr("admin");
  polling.SetRemoveAttr(false);
  polling.SetRemoveParam(true);
  polling.SetPrefixAttr(kCollectTaskPrefix);
  polling.Start(response, PrepareLogFile, NULL);
}

void SupportFormCollectLogStatus(VELD::APIRequest* request, VELD::APIResponse* response) {
  RunHandlerFrame([&] { AnswerStatus(request, response); },
                  [&](const char* what) {
                    SF_LOG("status failed: %s", what);
                    AnswerErrorIfUnanswered(*response, SF_ERR_INTERNAL);
                  });
}

void SupportFormPolling(VELD::APIRequest* /*request*/, VELD::APIResponse* response) {
  Json::Value result(Json::objectValue);
  result["finished"] = false;
  response->SetSuccess(result);
}
