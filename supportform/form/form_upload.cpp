// SupportFormUpload: account check, placing the uploaded file, and sending
// the request now (no attachments) or from a background process.
#include "form/form_upload.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <veld/account.h>
#include <veld/os/file_io.h>
#include <veld/sys.h>
#include <veld/webapi.h>

#include <memory>
#include <string>
#include <vector>

#include "form/attachment.h"
#include "form/form_names.h"
#include "form/json_text.h"
#include "form/secret_text.h"
#include "form/server_answer.h"
#include "form/support_client.h"
#include "log/archives/log_names.h"
#include "log/bundle.h"
#include "module/SupportForm.h"
#include "module/frame/handler_frame.h"
#include "module/log_text.h"
#include "module/outcomes/failure_cause.h"
#include "module/outcomes/request_history.h"
#include "module/sf_log.h"

using supportform::AnswerErrorIfUnanswered;
using supportform::RunHandlerFrame;

namespace supportform::form {
namespace {

using outcomes::CauseScope;
using outcomes::CloseRequestRecord;
using outcomes::OpenRequestRecord;

bool AccountAccepted(const Json::Value& reply) {
  if (!reply.isObject() || !reply.isMember("result") || !reply["result"].isObject() ||
      !reply["result"].isMember("code"))
    return false;
  // The whole text, not its C string: "good" followed by a NUL byte and more
  // is another code.
  const std::string code = VELD::WebAPIUtil::ValueToText(reply["result"]["code"]);
  return code.size() == 4 && strncasecmp(code.data(), "good", 4) == 0;
}

// The account check; false after answering the error on `response`.
bool AnswerAccountCheck(const Json::Value& params, VELD::APIResponse* response) {
  std::string password = MemberText(params, "my_qv_password");
  std::unique_ptr<VELD_MYQV_RESPONSE> record(new VELD_MYQV_RESPONSE());
  if (VELDPaymentHTTPSAuth(MemberText(params, "my_qv_username").c_str(), password.c_str(),
                           MemberText(params, "lang").c_str(), record.get()) < 0) {
    record->szResponse[sizeof(record->szResponse) - 1] = '\0';
    SF_LOG("%s", LoggableServerText(record->szResponse, password).c_str());
    response->SetError(SF_ERR_ACCOUNT_CALL);
    return false;
  }
  record->szResponse[sizeof(record->szResponse) - 1] = '\0';
  Json::Value reply;
  if (!ReadServerAnswer(record->szResponse, reply)) {
    response->SetError(SF_ERR_ACCOUNT_REPLY);
    return false;
  }
  if (!AccountAccepted(reply)) {
    response->SetError(SF_ERR_ACCOUNT_REFUSED, reply);
    return false;
  }
  return true;
}

// The account check, and a request it refused kept in the history with its
// cause; false after answering the error.
bool CheckAccount(const std::string& user, const Json::Value& params, bool logs,
                  const std::string& fileName, VELD::APIResponse* response) {
  if (AnswerAccountCheck(params, response)) return true;
  Json::Value cause(Json::objectValue);
  cause["kind"] = "account";
  cause["error"] = response->ToJson()["error"]["code"];
  CloseRequestRecord(OpenRequestRecord(user, params, logs, fileName), false, "", cause);
  return false;
}

// After a successful send: the bundle and the placed file are no longer
// needed. Empty paths (nothing was attached) are skipped.
void RemoveSentFiles(const std::string& bundlePath, const std::vector<std::string>& attachments) {
  if (!bundlePath.empty() && supportform::logs::RemoveUploadBundle(bundlePath) != 0)
    SF_LOG("remove strAttachPath : %s fail %m", bundlePath.c_str());
  for (const std::string& path : attachments)
    if (remove(path.c_str()) != 0)
      SF_LOG("remove strTempFile : %s fail %m", LogSafeText(path).c_str());
}

// How the bundle is masked: the upload's "mask" and "include_unmasked" (null
// when absent).
struct BundleChoice {
  Json::Value mask;
  Json::Value includeUnmasked;
};

// The background process's part: bundle, send, notify. Sets nothing on the
// response.
void SendInBackground(Json::Value& params, const BundleChoice& choice, bool wantBundle,
                      const std::vector<std::string>& attachments, const std::string& recordId) {
  std::string user = MemberText(params, "txo_user");
  std::string password = MemberText(params, "my_qv_password");
  std::string bundlePath;
  CauseScope cause;
  if (wantBundle) {
    if (PrepareUploadLogFile(bundlePath, MemberText(params, "pkg_id"), choice.mask,
                             choice.includeUnmasked) < 0) {
      CloseRequestRecord(recordId, false, "", cause.Cause());
      NotifyUploadResult(false, user, "");
      return;
    }
    params["filename"] = logs::kUploadBundleName;
    // The bundle's folder is this task's: after a failed send it stays
    // until the bundle expiry, as the placed file does.
    VELD::TaskTakesOver(veldos::DirectoryOf(bundlePath));
  }
  std::string message;
  int rc = PostSupportForm(params, bundlePath, attachments, message);
  if (rc == 0) RemoveSentFiles(bundlePath, attachments);
  message = RedactSecret(message, password);
  CloseRequestRecord(recordId, rc == 0, rc == 0 ? message : "", cause.Cause());
  NotifyUploadResult(rc == 0, user, message);
}

void Upload(VELD::APIRequest* request, VELD::APIResponse* response) {
  Json::Value result(Json::objectValue);
  result["attach"] = false;
  // Read as text and forwarded as the client wrote them: "1.50" stays
  // "1.50", a long all-digit password keeps every digit, a null is "".
  // Every parameter but the access key goes to the support server, the
  // host's attach_file_tmp among them.
  Json::Value params = request->GetParamTexts();
  params.removeMember("tid");
  const std::string& user = request->Context().user;

  bool wantBundle = params.isMember("attach_log") && params["attach_log"].isString() &&
                    params["attach_log"].asString() == "t";
  // Only the file the framework stored for this request is ever renamed: a
  // client-chosen attach_file_tmp is treated as no file.
  std::string fileName =
      params.isMember("attach_file") ? AttachmentFileName(params["attach_file"]) : std::string();
  Json::Value stored = request->GetParam("attach_file_tmp", Json::Value());
  std::string tmpPath = stored.isString() ? stored.asString() : "";
  // Asked only when a name is given: a file the request carries but does
  // not attach stays the host's to remove.
  bool uploaded = !tmpPath.empty() && !MemberText(params, "attach_file").empty() &&
                  request->IsUploadedFile(tmpPath);
  bool hasFile = !fileName.empty() && uploaded;
  const std::string attachedName = hasFile ? fileName : "";

  if (params.isMember("my_qv_password") &&
      !CheckAccount(user, params, wantBundle, attachedName, response))
    return;

  if (uploaded && fileName.empty() && !MemberText(params, "attach_file").empty()) {
    // A name no file can carry (a NUL byte, "..", too long): say so rather
    // than send without the file.
    Json::Value data(Json::objectValue);
    data["attach_file"] = params["attach_file"];
    response->SetError(VELD::WEBAPI_ERR_BAD_PARAMETER, data);
    return;
  }
  std::string recordId = OpenRequestRecord(user, params, wantBundle, attachedName);
  if (!wantBundle && !hasFile) {
    std::string message;
    CauseScope cause;
    int rc = PostSupportForm(params, "", std::vector<std::string>(), message);
    CloseRequestRecord(recordId, rc == 0, rc == 0 ? message : "", cause.Cause());
    if (rc != 0) {
      response->SetError(SF_ERR_INTERNAL);
      return;
    }
    result["msg"] = message;
    response->SetSuccess(result);
    return;
  }

  std::vector<std::string> attachments;
  if (hasFile) attachments.push_back(PlaceUploadedFile(tmpPath, fileName));
  // The mask choices are JSON booleans, read as such (the forwarded fields
  // keep their exact texts).
  const BundleChoice choice{request->GetParam("mask", Json::Value()),
                            request->GetParam("include_unmasked", Json::Value())};
  // The send goes on in a process of its own, which takes over the placed
  // file and ends when it returns from this handler; this one answers at
  // once.
  pid_t started = VLIBCProcFork();
  if (started < 0) {
    CloseRequestRecord(recordId, false, "", Json::Value());
    response->SetError(SF_ERR_ACCOUNT_REPLY);
    return;
  }
  if (started == 0) {
    RunHandlerFrame([&] { SendInBackground(params, choice, wantBundle, attachments, recordId); },
                    [](const char* what) { SF_LOG("upload failed: %s", what); });
    return;  // nothing is set on the response in the background process
  }
  result["attach"] = true;
  result["msg"] = "";
  response->SetSuccess(result);
}

}  // namespace
}  // namespace supportform::form

void NotifyUploadResult(bool success, const std::string& user, const std::string& message) {
  const char* text = !message.empty() ? message.c_str()
                     : success        ? "support_center:success_send_form"
                                      : "support_center:error_system";
  const char* program = supportform::form::kNotifierProgram;
  if (VLIBCExec(program, user.c_str(), "support_center:title", text, nullptr) < 0)
    SF_LOG("fail to VLIBCExec %s", strrchr(program, '/') + 1);  // the program's name
}

void SupportFormUpload(VELD::APIRequest* request, VELD::APIResponse* response) {
  if (request == nullptr || response == nullptr) return;
  RunHandlerFrame([&] { supportform::form::Upload(request, response); },
                  [&](const char* what) {
                    SF_LOG("upload failed: %s", what);
                    AnswerErrorIfUnanswered(*response, SF_ERR_INTERNAL);
                  });
}
