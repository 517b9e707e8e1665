// Calls of the bundle API in-process and the process table of the sandbox,
// for the bundle tests.
#ifndef BUNDLES_TEST_SUPPORT_H_
#define BUNDLES_TEST_SUPPORT_H_

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>
#include <veld/os/fd.h>

#include <string>
#include <vector>

#include "SupportBundles.h"
#include "log_test_support.h"

namespace bundlestest {

// An administrator other than the default caller (plain users never reach
// the bundle API: the web server refuses them).
inline VELD::RequestContext OtherAdmin() {
  VELD::RequestContext context;
  context.user = "admin2";
  return context;
}

inline Json::Value Call(VELD::APIHandler handler, const Json::Value& params,
                        const VELD::RequestContext& context = VELD::RequestContext()) {
  return veldtest::CallHandler(handler, params, context)->answer;
}
inline Json::Value List(const VELD::RequestContext& context = VELD::RequestContext()) {
  return Call(supportbundles::SupportBundleList, Json::Value(Json::objectValue), context);
}
inline Json::Value One(const char* name, const std::string& value) {
  Json::Value params(Json::objectValue);
  params[name] = value;
  return params;
}

// A polling task with ids "<prefix>_..." that answers once and sleeps
// for 30 s; its id.
inline std::string StartSleepingTask(const std::string& prefix) {
  VELD::APIRequest request;
  VELD::APIPolling polling;
  polling.SetRequest(&request);
  polling.SetPrefixAttr(prefix);
  VELD::APIResponse started;
  polling.Start(
      &started,
      [](VELD::APIRequest*, VELD::APIResponse* r, void*) {
        r->SetSuccess(Json::Value(Json::objectValue));
        sleep(30);
      },
      nullptr);
  return started.GetData()["task_id"].asString();
}

// Polls task `id`'s record until its state is `state` (20 s at most); a
// task reads "started" until its own process has begun to work.
inline bool WaitTaskState(const std::string& id, const std::string& state) {
  Json::Value record;
  for (int i = 0; i < 2000; ++i) {
    if (VELD::APIPolling().Status(id, record) && record["state"].asString() == state) return true;
    usleep(10000);
  }
  ADD_FAILURE() << id << " never reached " << state << ": " << record;
  return false;
}

// The command lines of the live processes (zombies left out) whose command
// line contains `part`.
inline std::vector<std::string> LiveProcessesMentioning(const std::string& part) {
  std::vector<std::string> found;
  veldos::UniqueDir proc = veldos::OpenDirectory("/proc");
  if (!proc.Valid()) return found;
  while (struct dirent* entry = readdir(proc.Get())) {
    char* end = nullptr;
    long pid = strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid == getpid()) continue;
    std::string dir = std::string("/proc/") + entry->d_name;
    std::string stat = veldtest::ReadFile(dir + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0) continue;
    std::string cmdline = veldtest::ReadFile(dir + "/cmdline");
    for (char& c : cmdline) {
      if (c == '\0') c = ' ';
    }
    if (cmdline.find(part) != std::string::npos) found.push_back(cmdline);
  }
  return found;
}

}  // namespace bundlestest

#endif  // BUNDLES_TEST_SUPPORT_H_
