// VELD.Core.SupportForm.Service set: applies the whole settings page in a
// fixed order. A parameter left out is applied as false (0 for the level);
// the first failing step ends the call with 4700, earlier steps stay applied.
#include <string>

#include "module/SupportForm.h"
#include "service/debug_switches.h"
#include "service/log_filters.h"
#include "service/service_names.h"
#include "service/set_handler.h"
#include "supportform_util/SUPPORTFORMUtil.h"

using namespace supportform::service;

namespace {

// The parameters with fixed names, all read before the first step runs. Package filters are absent
// because their keys are known only once the packages are listed, so ApplyServiceSettings takes
// those from the request itself.
struct ServiceSettings {
  bool enableSupportChannel;
  bool hibernationDebug;
  int hibernationDebugLevel;
  bool logLevelUp;
  bool fanDebug;
  bool sysStatDump;
  bool filterTxo;
  bool filterPerformance;
};

bool BoolParam(const VELD::APIRequest& request, const std::string& name) {
  return request.GetAndCheckBool(name, 0, NULL).Get(false);
}

ServiceSettings ReadServiceSettings(const VELD::APIRequest& request) {
  ServiceSettings settings;
  settings.enableSupportChannel = BoolParam(request, "enable_support_channel");
  settings.hibernationDebug = BoolParam(request, "hibernation_debug_en");
  settings.hibernationDebugLevel =
      request.GetAndCheckInt("hibernation_debug_level", 0, NULL).Get(0);
  settings.logLevelUp = BoolParam(request, "log_level_up");
  settings.fanDebug = BoolParam(request, "fan_debug_en");
  settings.sysStatDump = BoolParam(request, "sysstat_dump_en");
  // The filter constants serve twice, as the request's parameter name here and as the settings key
  // in SetLogFilter.
  settings.filterTxo = BoolParam(request, kFilterTxoKey);
  settings.filterPerformance = BoolParam(request, kFilterPerformanceKey);
  return settings;
}

// 0 when every step succeeded; -1 at the first failing one.
int ApplyServiceSettings(const VELD::APIRequest& request, const ServiceSettings& settings) {
  // This runs whether or not the channel is already in the wanted state. Applying the page with
  // the channel on therefore moves its expiry to now plus the interval.
  const int channel = settings.enableSupportChannel ? SUPPORTFORMUtil::turnOnSupportChannel()
                                                    : SUPPORTFORMUtil::turnOffSupportChannel();
  // The || chain runs left to right and stops at the first negative result, so the order of the
  // operands is the order in which the settings take effect.
  if (channel < 0 ||
      SetHibernationDebug(settings.hibernationDebug, settings.hibernationDebugLevel) < 0 ||
      SetLogLevelUp(settings.logLevelUp) < 0 || SetFanDebug(settings.fanDebug) < 0 ||
      SetSysStatDump(settings.sysStatDump) < 0 ||
      SetLogFilter(settings.filterTxo, kFilterTxoKey) < 0 ||
      SetLogFilter(settings.filterPerformance, kFilterPerformanceKey) < 0) {
    return -1;
  }
  // A package whose parameter was not sent gets false, which changes a stored "yes" to "no" and
  // writes nothing when the key does not hold "yes".
  for (const LogPackage& package : ListLogPackages(request.GetUILanguage())) {
    const std::string key = PackageFilterKey(package.id);
    if (SetLogFilter(BoolParam(request, key), key) < 0) {
      return -1;
    }
  }
  return 0;
}

}  // namespace

void SupportFormServiceSet(VELD::APIRequest* request, VELD::APIResponse* response) {
  RunSetHandler(request, response, [](VELD::APIRequest& request, VELD::APIResponse& response) {
    const ServiceSettings settings = ReadServiceSettings(request);
    if (ApplyServiceSettings(request, settings) < 0) {
      response.SetError(SF_ERR_FAILED, Json::Value());
      return;
    }
    response.SetSuccess(Json::Value());
  });
}
