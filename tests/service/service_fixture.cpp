/*
 * Builds the small shell scripts that stand in for the programs behind the service handlers, and
 * installs them before each test. Tests steer a handler through a script's output and exit status,
 * then read back the recorded runs. The debug programs also leave traces under /tmp, one shared
 * run-order file and one settings copy per program, which SetUp deletes before it installs
 * anything. The remaining helpers search the log and store or count expiry tasks in the scheduler.
 */
#include "service_fixture.h"

#include <stdio.h>
#include <veld/scheduler.h>
#include <veld/sys.h>

#include "supportform_util/SUPPORTFORMUtil.h"

namespace servicetest {

const char kServiceCtl[] = VELD_SERVICECTL;
const char kInfoConf[] = VELD_INFO_CONF;
const char kRunOrderFile[] = "/tmp/service-test-run-order";

namespace {
const char kSeenPrefix[] = "/tmp/service-test-seen-";

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole string is returned.
std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }
}  // namespace

// The script matches all arguments joined by blanks, and any other command line exits 2. printf
// '%s' adds no line end and the status is quoted, so blanks and line ends in it arrive exactly as
// given.
veldtest::StandinSpec RelaySpec(const RelayBehaviour& behaviour) {
  veldtest::StandinSpec spec;
  spec.script =
      "case \"$*\" in\n"
      "'--support status') printf '%s' " +
      ShellQuote(behaviour.status) + "; exit " + std::to_string(behaviour.statusExit) +
      ";;\n"
      "'--support on') exit " +
      std::to_string(behaviour.onExit) +
      ";;\n"
      "'--support off') exit " +
      std::to_string(behaviour.offExit) +
      ";;\n"
      "esac\n"
      "exit 2\n";
  return spec;
}

// Looks only at the first argument, so the service name is not checked here; any other verb exits
// 2.
veldtest::StandinSpec ServiceCtlSpec(bool running, int reloadExit) {
  veldtest::StandinSpec spec;
  spec.script =
      "case \"$1\" in\n"
      "is-running) exit " +
      std::string(running ? "0" : "1") +
      ";;\n"
      "reload) exit " +
      std::to_string(reloadExit) +
      ";;\n"
      "esac\n"
      "exit 2\n";
  return spec;
}

// Appending keeps the runs of different programs in order in one file. The settings copy is named
// after the program's base name, so two programs sharing a base name would overwrite each other's
// copy.
veldtest::StandinSpec DebugProgramSpec(const std::string& path, int exitStatus) {
  veldtest::StandinSpec spec;
  spec.exitStatus = exitStatus;
  spec.script = "echo " + ShellQuote(path) + " >> " + kRunOrderFile + "\n" + "cat " + kInfoConf +
                " > " + kSeenPrefix + BaseName(path) + " 2>/dev/null\n";
  return spec;
}

std::string SeenSettings(const std::string& path) {
  return veldtest::ReadFile(kSeenPrefix + BaseName(path));
}

// "a\nb\n" gives {"a", "b"}: after the last line end start equals the size and the loop stops. For
// a last line without one, the break is needed, since npos + 1 would wrap to 0 and start over.
std::vector<std::string> RunOrder() {
  std::vector<std::string> order;
  const std::string text = veldtest::ReadFile(kRunOrderFile);
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    order.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return order;
}

std::vector<std::vector<std::string>> Runs(const veldtest::Standin& standin) {
  std::vector<std::vector<std::string>> runs;
  for (const veldtest::StandinCall& call : standin.Calls()) {
    runs.push_back(call.args);
  }
  return runs;
}

// Some tests call this again for each table row, so it has to undo whatever the row before left
// behind. The log is cleared last, so that messages from the preparation are not taken for the
// handler's.
void ServiceTest::SetUp() {
  DeviceTest::SetUp();
  veldtest::RemoveAll(kRunOrderFile);
  for (const char* program :
       {kAdjustKernLevelProgram, kHibernationDebugProgram, kSystemDumpProgram, kFanDebugProgram}) {
    veldtest::RemoveAll(kSeenPrefix + BaseName(program));
  }
  relay_ = InstallStandin(kRelayDaemon, RelaySpec(RelayBehaviour()));
  veldtest::StandinSpec auth;
  auth.out = "ident-1\n";
  cloudAuth_ = InstallStandin(kCloudServiceAuthProgram, auth);
  serviceCtl_ = InstallStandin(kServiceCtl, ServiceCtlSpec(false));
  adjustKernLevel_ =
      InstallStandin(kAdjustKernLevelProgram, DebugProgramSpec(kAdjustKernLevelProgram));
  hibernationDebug_ =
      InstallStandin(kHibernationDebugProgram, DebugProgramSpec(kHibernationDebugProgram));
  systemDump_ = InstallStandin(kSystemDumpProgram, DebugProgramSpec(kSystemDumpProgram));
  fanDebug_ = InstallStandin(kFanDebugProgram, DebugProgramSpec(kFanDebugProgram));
  Log().Clear();
}

// Messages look like "main:42 Failed to ...": the text after the first blank is compared, so the
// line number does not matter.
bool ServiceTest::HasMainMessageStartingWith(const std::string& start) {
  for (const std::string& text : Log().Texts()) {
    const size_t blank = text.find(' ');
    if (text.compare(0, 5, "main:") == 0 && blank != std::string::npos &&
        text.compare(blank + 1, start.size(), start) == 0) {
      return true;
    }
  }
  return false;
}

// Returns -1 on failure, so that a broken listing cannot pass for an empty store.
int ServiceTest::ExpiryTaskCount() {
  veldsched::TaskList list;
  if (VELDSchedTaskListGet(list.Address(), is_expire_task) < 0) {
    ADD_FAILURE() << "listing the scheduler store failed";
    return -1;
  }
  int count = 0;
  for (VELD_SCHED_TASK* task = list.Head(); task != NULL; task = VELDSchedTaskNext(task)) {
    ++count;
  }
  return count;
}

// ASSERT leaves only this helper, so after a failure the calling test still runs on.
void ServiceTest::AddExpiryTask() {
  veldsched::TaskList taskOwner(VELDSchedTaskAlloc());
  VELD_SCHED_TASK* task = taskOwner.Head();
  ASSERT_NE(task, nullptr);
  // The chain stops at the first failing call, so the task is saved only when every field was set.
  const bool stored =
      VELDSchedTaskLoad(-1, task) >= 0 && VELDSchedCTaskSetOnce(task, 1) >= 0 &&
      VELDSchedCTaskSetState(task, 1) >= 0 && VELDSchedCTaskSetOwner(task, 0) >= 0 &&
      VELDSchedCTaskSetStartYear(task, 2030) >= 0 && VELDSchedCTaskSetStartMonth(task, 3) >= 0 &&
      VELDSchedCTaskSetStartDay(task, 7) >= 0 && VELDSchedCTaskSetRunHour(task, 12) >= 0 &&
      VELDSchedCTaskSetRunMin(task, 2) >= 0 &&
      VELDSchedCTaskSetApp(task, supportform::channel::kExpireTaskApp) >= 0 &&
      VELDSchedCTaskSetCommand(task, supportform::channel::kChannelChecker) >= 0 &&
      VELDSchedTaskSave(task) >= 0;
  ASSERT_TRUE(stored);
}

}  // namespace servicetest
