// A device with the programs the service handlers run, as recording
// stand-ins at their real paths.
#ifndef TESTS_SERVICE_FIXTURE_H_
#define TESTS_SERVICE_FIXTURE_H_

#include <string>
#include <vector>

#include "harness.h"
#include "service/service_names.h"
#include "supportform_util/channel_names.h"

namespace servicetest {

// The keys and programs of the service and the channel by their own names
// (the programs each replaced by a stand-in).
using namespace supportform::channel;
using namespace supportform::service;

// The platform's service control, which the relay reload goes through.
extern const char kServiceCtl[];
extern const char kInfoConf[];
// One line per debug program run, its path, in run order.
extern const char kRunOrderFile[];

using veldtest::ShellQuote;

struct RelayBehaviour {
  std::string status = "off";  // printed, as is, for "--support status"
  int statusExit = 0;
  int onExit = 0;   // "--support on"
  int offExit = 0;  // "--support off"
};
veldtest::StandinSpec RelaySpec(const RelayBehaviour& behaviour);

// veldservicectl: is-running answers `running`; reload exits `reloadExit`.
veldtest::StandinSpec ServiceCtlSpec(bool running, int reloadExit = 0);

// A debug program that records its run order and keeps a copy of the
// settings file as it was when it ran ("<kSeenPrefix><program base name>").
veldtest::StandinSpec DebugProgramSpec(const std::string& path, int exitStatus = 0);
// The settings file as the debug program at `path` saw it; "" when it did
// not run.
std::string SeenSettings(const std::string& path);
std::vector<std::string> RunOrder();

// The argument vectors of every run of `standin`.
std::vector<std::vector<std::string>> Runs(const veldtest::Standin& standin);

class ServiceTest : public veldtest::DeviceTest {
 protected:
  void SetUp() override;

  // Every stand-in answers success; the channel reads "off", the cloud
  // identifier "ident-1\n", the relay service is not running.
  veldtest::Standin relay_, cloudAuth_, serviceCtl_;
  veldtest::Standin adjustKernLevel_, hibernationDebug_, systemDump_, fanDebug_;

  // True when a "main" message begins with `start` (for messages that carry
  // the system library's error state).
  static bool HasMainMessageStartingWith(const std::string& start);
  // Number of expiry tasks in the scheduler store.
  static int ExpiryTaskCount();
  // Stores one expiry task, as an opened channel leaves it.
  static void AddExpiryTask();
};

}  // namespace servicetest

#endif  // TESTS_SERVICE_FIXTURE_H_
