// VELD.Core.SupportForm.Service get: the settings page's state. Always
// answers success; what cannot be learnt keeps its default.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <veld/sys.h>

#include <exception>
#include <stdexcept>

#include "module/SupportForm.h"
#include "module/frame/handler_frame.h"
#include "module/sf_log.h"
#include "service/debug_settings.h"
#include "service/log_filters.h"
#include "service/program_reply.h"
#include "service/service_names.h"
#include "supportform_util/SUPPORTFORMUtil.h"
#include "supportform_util/channel_names.h"

using supportform::ProgramStream;
using supportform::RunHandlerFrame;
using supportform::channel::kChannelExpireKey;
using supportform::channel::kRelayDaemon;
using namespace supportform::service;

namespace {

const char kNoExpiryDate[] = "--";

void StoreDefaults(Json::Value& answer) {
  answer["app_list"] = Json::Value(Json::arrayValue);
  answer["enable_support_channel"] = false;
  answer["expiredate"] = kNoExpiryDate;
  answer["sns_identifier_key"] = Json::Value();
  answer["hibernation_debug_en"] = false;
  answer["hibernation_debug_level"] = 0;
  answer["log_level_up"] = false;
  answer["fan_debug_en"] = false;
  answer["sysstat_dump_en"] = false;
  answer["fan_num"] = 0;
}

void StoreDebugSwitches(Json::Value& answer) {
  answer["hibernation_debug_en"] = IsInfoFlagOn(kHibernationKey);
  answer["hibernation_debug_level"] = GetHibernationDebugLevel();
  answer["log_level_up"] = IsInfoFlagOn(kLogLevelKey);
  answer["fan_debug_en"] = IsFanDebugEnabled();
  answer["sysstat_dump_en"] = IsInfoFlagOn(kSysStatDumpKey);
  answer["fan_num"] = VELDFanNumGet();
}

void StoreCloudServiceIdentifier(Json::Value& answer) {
  try {
    ProgramStream stream(VLIBCPopen(kCloudServiceAuthProgram, "r", "-a", "get", "-f", (char*)NULL));
    answer["sns_identifier_key"] = ReadProgramReply(stream, "Failed to read relay status ");
  } catch (const std::exception&) {
    Json::Value error(Json::objectValue);
    error["error"] = "unable_to_get_veld_cloud_service_auth";
    answer["sns_identifier_key"] = error;
  }
}

// The relay daemon's channel status text; throws when it cannot be learnt.
std::string QueryChannelStatus() {
  ProgramStream stream(VLIBCPopen(kRelayDaemon, "r", "--support", "status", (char*)NULL));
  return ReadProgramReply(stream, "Failed to read relay status");
}

// The recorded expiry of an open channel; throws when the key is unreadable.
// Absent or non-numeric text reads as 0.
unsigned long long ReadChannelExpiry() {
  char szExpire[64] = {0};
  if (VLIBCFileGetKeyValue(VELD_INFO_CONF, kChannelExpireKey, szExpire, sizeof(szExpire), 0) < 0) {
    SF_LOG("Failed to get support_channel_expire in veldinfo.conf");
    throw std::runtime_error("support_channel_expire unreadable");
  }
  return strtoull(szExpire, NULL, 0);
}

// "year/month/day" of `moment` in local time, without leading zeros; throws
// when the moment cannot be represented as a calendar date.
std::string LocalDate(unsigned long long moment) {
  if (moment > static_cast<unsigned long long>(INT64_MAX)) {
    throw std::runtime_error("expiry out of range");
  }
  const time_t when = static_cast<time_t>(moment);
  struct tm local;
  if (localtime_r(&when, &local) == NULL) {
    throw std::runtime_error("expiry out of range");
  }
  char szDate[64] = {0};
  snprintf(szDate, sizeof(szDate), "%d/%d/%d", local.tm_year + 1900, local.tm_mon + 1,
           local.tm_mday);
  return szDate;
}

// Reports an open channel with its expiry date, and closes a channel whose
// expiry has passed. On any failure the channel stays reported off.
void StoreChannelState(Json::Value& answer) {
  try {
    if (QueryChannelStatus() != "on") {
      return;
    }
    const unsigned long long expiry = ReadChannelExpiry();
    const time_t now = time(NULL);
    if (now > 0 && static_cast<unsigned long long>(now) > expiry) {
      if (SUPPORTFORMUtil::turnOffSupportChannel() < 0) {
        throw std::runtime_error("closing the expired channel failed");
      }
      return;
    }
    const std::string date = LocalDate(expiry);
    answer["enable_support_channel"] = true;
    answer["expiredate"] = date;
  } catch (const std::exception&) {
    answer["enable_support_channel"] = false;
    answer["expiredate"] = kNoExpiryDate;
  }
}

}  // namespace

void SupportFormServiceGet(VELD::APIRequest* request, VELD::APIResponse* response) {
  if (response == NULL) {
    return;
  }
  Json::Value answer(Json::objectValue);
  // Whatever was learnt before a failure is answered; the rest keeps its
  // default.
  RunHandlerFrame(
      [&] {
        StoreDefaults(answer);
        if (request != NULL) {
          GetAppList(request->GetUILanguage(), answer["app_list"]);
        }
        StoreDebugSwitches(answer);
        StoreCloudServiceIdentifier(answer);
        StoreChannelState(answer);
      },
      [](const char*) {});
  response->SetSuccess(answer);
}
