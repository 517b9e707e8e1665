// SupportFormGetParameter: what identifies the device to the vendor's
// support, the account service's base URL and an upload access key.
#include "form/form_get.h"

#include <stdio.h>
#include <string.h>
#include <time.h>
#include <veld/sys.h>

#include <string>

#include "form/account_url.h"
#include "form/form_names.h"
#include "form/json_text.h"
#include "module/SupportForm.h"
#include "module/frame/handler_frame.h"
#include "module/sf_log.h"

using supportform::AnswerErrorIfUnanswered;
using supportform::RunHandlerFrame;

namespace supportform::form {
namespace {

const char kGrantApi[] = "VELD.API.Auth.Key";
const int kGrantVersion = 7;

// The device's serial number into `buf` (36 bytes): the plain one, or the
// custom one when the plain query fails or gives an empty text. -1 (logged)
// when both fail. `original` asks for this unit's own numbers (high
// availability).
int ReadSerialNumber(char* buf, bool original) {
  // Success with an empty text counts as no number, so the result code alone does not decide
  // whether the custom number is tried.
  int rc = original ? VLIBGetOriginalSerialNumber(buf, 31) : VLIBGetSerialNumber(buf, 31);
  if (rc < 0 || buf[0] == '\0') {
    rc = original ? VLIBGetOriginalCustomSerialNumber(buf, 36) : VLIBGetCustomSerialNumber(buf, 36);
    if (rc < 0) {
      SF_LOG("Failed to get serial number from flash.");
      return -1;
    }
  }
  return 0;
}

// The granted key; -1 (logged) when the reply is not of the expected shape
// or refuses.
int GrantUploadKey(std::string& tid) {
  Json::Value params(Json::objectValue);
  params["allow_api"] = "VELD.Core.SupportForm.Form";
  // The grant names one method of one API, so the key is requested for uploading and nothing else.
  params["allow_methods"] = Json::Value(Json::arrayValue);
  params["allow_methods"].append("upload");
  Json::Value reply;
  VELD::APIRunner::Exec(reply, kGrantApi, kGrantVersion, "grant", params, "admin");
  // Each member's type is checked before it is read, as JsonCpp can throw on a mismatch. A refusal
  // that carries no data.tid also ends here, and is logged as a parse failure.
  if (!reply.isObject() || !reply.isMember("success") || !reply["success"].isBool() ||
      !reply.isMember("data") || !reply["data"].isObject() ||
      !MemberIsString(reply["data"], "tid")) {
    SF_LOG("Failed to parse [VELD.API.Auth.Key] response: [%s]", JsonLine(reply).c_str());
    return -1;
  }
  if (!reply["success"].asBool()) {
    SF_LOG("Fail to grant auth key, resp: [%s]", JsonLine(reply).c_str());
    return -1;
  }
  tid = reply["data"]["tid"].asString();
  return 0;
}

// Collects the reply in `result` and sends it only at the end, so a failing step answers with an
// error and no partial data. When `pseudo` is set, this system's own identity goes under the
// pseudo_ names, which leaves "sn", "model" and "version" free for GetDTXOSupportInfo to fill with
// the host's.
void GetParameter(VELD::APIResponse* response) {
  Json::Value result(Json::objectValue);
  VeldConf conf;
  // Taken before the lookups and the key grant, so "timestamp" tells when the request began, not
  // when it was answered.
  time_t now = time(nullptr);
  bool pseudo = VLIBCIsVTXO() || VELDIsDockerTXO();

  char serial[36] = {0};
  if (ReadSerialNumber(serial, false) < 0) return response->SetError(SF_ERR_FAILED);
  if (pseudo) {
    result["pseudo_sn"] = serial;
  } else {
    if (VELDHAIsRunning()) {
      // Cleared so that nothing of the first number can remain when this unit's own is read into
      // the same buffer.
      memset(serial, 0, sizeof(serial));
      if (ReadSerialNumber(serial, true) < 0) return response->SetError(SF_ERR_FAILED);
    }
    result["sn"] = serial;
  }

  std::string model = conf.Def(kModelNameKey, "");
  // A missing model fails the whole request, while the version further down is sent without such a
  // check.
  if (model.empty()) {
    SF_LOG("getting GetModelName info error.");
    return response->SetError(SF_ERR_FAILED);
  }
  result[pseudo ? "pseudo_model" : "model"] = model;

  char buildPhase[32] = {0};
  // Only a positive result counts as a value found; zero and negative both lead to "default".
  if (VLIBCFileGetKeyValue(kVersionFile, kBuildPhaseKey, buildPhase, sizeof(buildPhase), 0) > 0)
    result["buildphase"] = buildPhase;
  else
    result["buildphase"] = "default";

  result[pseudo ? "pseudo_txo_version" : "version"] = conf.Info(kSystemVersionKey, "");

  std::string tid;
  // Requested after the serial number and model are known, so a failure there does not leave a
  // granted key unused.
  if (GrantUploadKey(tid) < 0) return response->SetError(SF_ERR_FAILED);

  // Adds to the pseudo_ members and does not replace them: in this case the reply carries both
  // "pseudo_sn" and "sn".
  if (VELDIsDockerTXO() == 1 && GetDTXOSupportInfo(result) < 0) {
    response->SetError(SF_ERR_FAILED);
    SF_LOG("GetDTXOSupportInfo failed");
    return;
  }
  result["tid"] = tid;
  result["server_baseurl"] = GetAccountServerUrl();
  // The cast selects one Json::Value constructor; a plain time_t can be ambiguous between the
  // integer ones.
  result["timestamp"] = Json::Int64(now);
  response->SetSuccess(result);
}

}  // namespace
}  // namespace supportform::form

// Writes to `result` only after all three lookups have succeeded, so on -1 the caller's object is
// unchanged.
int GetDTXOSupportInfo(Json::Value& result) {
  char hwVersion[128] = {0};
  char version[128] = {0};
  char serial[36] = {0};
  VELD_HOST_VERSION host;
  memset(&host, 0, sizeof(host));
  if (VeldHWVersionGet(hwVersion, sizeof(hwVersion)) < 0) {
    SF_LOG("VeldHWVersionGet failed");
    return -1;
  }
  size_t hwLength = strlen(hwVersion);
  // Removes one trailing newline, which would otherwise end up in "model"; the length test keeps
  // an empty text from indexing before the buffer.
  if (hwLength > 0 && hwVersion[hwLength - 1] == '\n') hwVersion[hwLength - 1] = '\0';
  if (VLIBGetOriginalSerialNumber(serial, sizeof(serial)) < 0) {
    SF_LOG("VLIBGetOriginalSerialNumber failed");
    return -1;
  }
  if (VELDDTXOGetHostVersion(&host) < 0) {
    SF_LOG("VELDDTXOGetHostVersion failed");
    return -1;
  }
  // Version 7.2, build 100 gives "TXO 7.2-100" with update 0 and "TXO 7.2-100 Update 3" with
  // update 3.
  if (host.update == 0)
    snprintf(version, sizeof(version), "TXO %d.%d-%d", host.major, host.minor, host.build);
  else
    snprintf(version, sizeof(version), "TXO %d.%d-%d Update %d", host.major, host.minor, host.build,
             host.update);
  result["sn"] = serial;
  result["model"] = hwVersion;
  result["version"] = version;
  return 0;
}

void SupportFormGetParameter(VELD::APIRequest*, VELD::APIResponse* response) {
  // Without a response there is nothing to answer, and both callbacks below dereference it.
  if (response == nullptr) return;
  // The failure callback uses AnswerErrorIfUnanswered because GetParameter may already have set an
  // answer by then.
  RunHandlerFrame([&] { supportform::form::GetParameter(response); },
                  [&](const char* what) {
                    SF_LOG("get failed: %s", what);
                    AnswerErrorIfUnanswered(*response, SF_ERR_FAILED);
                  });
}
