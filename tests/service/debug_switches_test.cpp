// The debug switches: exact programs and arguments, the order of program
// and key write, nothing done when the stored state already matches, and
// writes that reach the settings file from an unprivileged effective user.
#include "service/debug_switches.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <veld/os/fault_env.h>

#include <filesystem>
#include <functional>
#include <set>

#include "module/SupportForm.h"
#include "service_fixture.h"

namespace servicetest {
namespace {

typedef std::vector<std::vector<std::string>> ArgLists;
const ArgLists kNoRun = {};

class DebugSwitchTest : public ServiceTest {};

// A debug facility: its program and the key that holds its state.
struct Facility {
  const char* program;
  const char* key;
};
const Facility kLogLevel = {kAdjustKernLevelProgram, "kern_log_max"};
const Facility kHibernation = {kHibernationDebugProgram, "enable_hibernation_debug"};
const Facility kStatusDump = {kSystemDumpProgram, "sys_stat_dump"};
const Facility kFan = {kFanDebugProgram, "enable_fan_debug"};

// What a case leaves out takes the common value: nothing stored before, the
// program exits 0 and runs once without arguments, the relay daemon is not
// running, result 0, the facility's own key checked, absent afterwards,
// written after the program ran, and no message of the switch's own.
struct SwitchCase {
  const char* name;
  std::map<std::string, std::string> stored = {};
  std::function<int()> call;
  const Facility* facility;
  int programExit = 0;
  bool relayRunning = false;
  int reloadExit = 0;
  int result = 0;
  ArgLists programRuns = {{}};
  const char* key = nullptr;      // the key checked; null: the facility's
  const char* value = nullptr;    // its value afterwards; null: absent
  bool keyBeforeProgram = false;  // the program already saw the new value
  const char* message = nullptr;  // logged by "main"; null: none of the switch's own
};

const SwitchCase kSwitchCases[] = {
    {.name = "log level up on, relay running",
     .call = [] { return SetLogLevelUp(true); },
     .facility = &kLogLevel,
     .relayRunning = true,
     .programRuns = {{"7"}},
     .value = "yes"},
    {.name = "log level up off, relay stopped",
     .stored = {{"kern_log_max", "yes"}},
     .call = [] { return SetLogLevelUp(false); },
     .facility = &kLogLevel,
     .value = "no"},
    {.name = "log level up already on",
     .stored = {{"kern_log_max", "yes"}},
     .call = [] { return SetLogLevelUp(true); },
     .facility = &kLogLevel,
     .relayRunning = true,
     .programRuns = kNoRun,
     .value = "yes"},
    {.name = "log level up already off (absent)",
     .call = [] { return SetLogLevelUp(false); },
     .facility = &kLogLevel,
     .relayRunning = true,
     .programRuns = kNoRun},
    {.name = "log level up, program fails",
     .call = [] { return SetLogLevelUp(true); },
     .facility = &kLogLevel,
     .programExit = 1,
     .relayRunning = true,
     .result = -1,
     .programRuns = {{"7"}},
     .message = "failed to change log level"},
    {.name = "log level reset, program fails",
     .stored = {{"kern_log_max", "yes"}},
     .call = [] { return SetLogLevelUp(false); },
     .facility = &kLogLevel,
     .programExit = 1,
     .relayRunning = true,
     .result = -1,
     .value = "yes",
     .message = "failed to reset log level"},
    {.name = "log level up, reload fails",
     .call = [] { return SetLogLevelUp(true); },
     .facility = &kLogLevel,
     .relayRunning = true,
     .reloadExit = 1,
     .programRuns = {{"7"}},
     .value = "yes",
     .message = "failed to reload veldrelayd"},
    {.name = "hibernation on",
     .call = [] { return SetHibernationDebug(true, 5); },
     .facility = &kHibernation,
     .value = "yes",
     .keyBeforeProgram = true},
    {.name = "hibernation new level only",
     .stored = {{"enable_hibernation_debug", "yes"}, {"hibernation_debug_level", "3"}},
     .call = [] { return SetHibernationDebug(true, 5); },
     .facility = &kHibernation,
     .key = "hibernation_debug_level",
     .value = "5",
     .keyBeforeProgram = true},
    {.name = "hibernation unchanged",
     .stored = {{"enable_hibernation_debug", "yes"}, {"hibernation_debug_level", "5"}},
     .call = [] { return SetHibernationDebug(true, 5); },
     .facility = &kHibernation,
     .programRuns = kNoRun,
     .value = "yes"},
    {.name = "hibernation program fails",
     .call = [] { return SetHibernationDebug(true, 2); },
     .facility = &kHibernation,
     .programExit = 1,
     .key = "hibernation_debug_level",
     .value = "2",
     .keyBeforeProgram = true,
     .message = "failed to start hibernation debug"},
    {.name = "status dump on",
     .call = [] { return SetSysStatDump(true); },
     .facility = &kStatusDump,
     .programRuns = {{"enable"}},
     .value = "yes"},
    {.name = "status dump off",
     .stored = {{"sys_stat_dump", "yes"}},
     .call = [] { return SetSysStatDump(false); },
     .facility = &kStatusDump,
     .programRuns = {{"disable"}},
     .value = "no"},
    {.name = "status dump already on",
     .stored = {{"sys_stat_dump", "yes"}},
     .call = [] { return SetSysStatDump(true); },
     .facility = &kStatusDump,
     .programRuns = kNoRun,
     .value = "yes"},
    {.name = "status dump program fails",
     .call = [] { return SetSysStatDump(true); },
     .facility = &kStatusDump,
     .programExit = 1,
     .result = -1,
     .programRuns = {{"enable"}},
     .message = "failed to start system dump service"},
    {.name = "fan debug on",
     .call = [] { return SetFanDebug(true); },
     .facility = &kFan,
     .value = "0x03",
     .keyBeforeProgram = true},
    {.name = "fan debug off",
     .stored = {{"enable_fan_debug", "0x03"}},
     .call = [] { return SetFanDebug(false); },
     .facility = &kFan,
     .value = "0x00",
     .keyBeforeProgram = true},
    {.name = "fan debug 0x01 counts as on",
     .stored = {{"enable_fan_debug", "0x01"}},
     .call = [] { return SetFanDebug(true); },
     .facility = &kFan,
     .programRuns = kNoRun,
     .value = "0x01"},
    {.name = "fan debug program fails",
     .call = [] { return SetFanDebug(true); },
     .facility = &kFan,
     .programExit = 1,
     .result = -1,
     .value = "0x03",
     .keyBeforeProgram = true,
     .message = "failed to start fan debug"},
};

// Failure messages name the case.
void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.name; }

class DebugSwitchCaseTest : public ServiceTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(DebugSwitchCaseTest, ProgramsKeysAndOrder) {
  const SwitchCase& c = GetParam();
  const char* programPath = c.facility->program;
  const std::string key = c.key ? c.key : c.facility->key;
  for (const auto& kv : c.stored) SetInfo(kv.first, kv.second);
  const veldtest::Standin program =
      InstallStandin(programPath, DebugProgramSpec(programPath, c.programExit));
  serviceCtl_.Update(ServiceCtlSpec(c.relayRunning, c.reloadExit));
  const std::string before = veldtest::ReadFile(kInfoConf);

  EXPECT_EQ(c.call(), c.result);
  EXPECT_EQ(Runs(program), c.programRuns);
  if (c.value == nullptr) {
    EXPECT_FALSE(HasInfo(key));
  } else {
    EXPECT_EQ(GetInfo(key), c.value);
  }
  if (c.programRuns.empty()) {
    EXPECT_EQ(veldtest::ReadFile(kInfoConf), before) << ": nothing written";
  } else if (c.value != nullptr && (c.stored.count(key) == 0 || c.stored.at(key) != c.value)) {
    const std::string seen = SeenSettings(programPath);
    const std::string newLine = key + "=\"" + (c.value ? c.value : "") + "\"";
    EXPECT_EQ(seen.find(newLine) != std::string::npos, c.keyBeforeProgram)
        << ": settings seen by the program:\n"
        << seen;
  }
  if (c.message) {
    EXPECT_TRUE(Log().HasUnit("main", c.message)) << ": " << Log().Dump();
  }
  // Only the log level switch asks after the relay daemon, and reloads it
  // only when it runs.
  ArgLists service;
  if (c.facility == &kLogLevel && c.result == 0 && !c.programRuns.empty()) {
    service.push_back({"is-running", "veldrelayd"});
    if (c.relayRunning) service.push_back({"reload", "veldrelayd"});
  }
  EXPECT_EQ(Runs(serviceCtl_), service);
}

INSTANTIATE_TEST_SUITE_P(Switches, DebugSwitchCaseTest, ::testing::ValuesIn(kSwitchCases),
                         [](const ::testing::TestParamInfo<SwitchCase>& info) {
                           return veldtest::CaseName(info.param.name);
                         });

// The names in `dir`.
std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// A full disk: every settings write fails. Each switch fails, the ones
// that write first without running their program, and the settings file is
// not left half-written.
TEST_F(DebugSwitchTest, SettingsWriteOnFullDisk) {
  struct Case {
    const char* name;
    std::function<int()> call;
    const char* program;
    bool programRuns;
    const char* message;  // null: the switch logs nothing of its own
  } cases[] = {
      {"log level up", [] { return SetLogLevelUp(true); }, kAdjustKernLevelProgram, true, nullptr},
      {"hibernation", [] { return SetHibernationDebug(true, 5); }, kHibernationDebugProgram, false,
       "failed to edit config file"},
      {"status dump", [] { return SetSysStatDump(true); }, kSystemDumpProgram, true, nullptr},
      {"fan debug", [] { return SetFanDebug(true); }, kFanDebugProgram, false,
       "failed to edit config file"},
  };
  for (const Case& c : cases) {
    SetUp();  // a fresh device for every case
    const veldtest::Standin program = InstallStandin(c.program, DebugProgramSpec(c.program));
    const std::set<std::string> before = Entries("/etc");
    veldos::FaultEnv faults;
    faults.Fail(veldos::Call::kWrite, 1, ENOSPC, /*sticky=*/true);
    int result;
    {
      veldos::ScopedEnv use(&faults);
      result = c.call();
    }
    EXPECT_LT(result, 0) << c.name;
    EXPECT_GT(faults.Count(veldos::Call::kWrite), 0) << c.name << ": no settings write was tried";
    EXPECT_EQ(program.Calls().size(), c.programRuns ? 1u : 0u) << c.name;
    EXPECT_EQ(Log().HasUnit("main", "failed to edit config file"), c.message != nullptr)
        << c.name << ": " << Log().Dump();
    EXPECT_EQ(veldtest::ReadFile(kInfoConf), "") << c.name;
    EXPECT_EQ(Entries("/etc"), before) << c.name << ": a temporary file was left";
  }
}

// The level and the fan flag are stored in the quoted line form.
TEST_F(DebugSwitchTest, LineFormOfLevelAndFanKeys) {
  ASSERT_EQ(SetHibernationDebug(false, 9), 0);
  ASSERT_EQ(SetFanDebug(true), 0);
  const std::string text = veldtest::ReadFile(kInfoConf);
  EXPECT_NE(text.find("hibernation_debug_level=\"9\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("enable_fan_debug=\"0x03\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("enable_hibernation_debug=\"no\"\n"), std::string::npos) << text;
}

// A server running with effective user 1024 / group 100: each write goes
// through the root switch and succeeds, the ids come back, and the programs
// run under the server's own identity.
TEST_F(DebugSwitchTest, UnprivilegedServerWritesThroughTheRootSwitch) {
  ASSERT_EQ(geteuid(), 0u);
  InstallPackage("alpha", {{"log_collector", "x"}, {"displayname", "Alpha"}});
  ASSERT_EQ(chmod("/var/packages", 0700), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setresgid(-1, 100, -1) != 0 || setresuid(-1, 1024, -1) != 0) _exit(77);
    // Unreadable for the server's own identity: no packages are listed.
    auto logGen = veldtest::CallHandler(
        SupportFormServiceSetLogGen,
        veldtest::ParseJson(R"({"filter_performance": true, "filter_alpha": true})"));
    if (!logGen->response.IsSuccess()) _exit(10);
    if (SetHibernationDebug(true, 2) != 0) _exit(11);
    if (SetFanDebug(true) != 0) _exit(12);
    if (geteuid() != 1024 || getegid() != 100) _exit(13);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "ids 1024/100 not available in this sandbox";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(GetInfo("filter_performance"), "yes");
  EXPECT_FALSE(HasInfo("filter_alpha")) << "packages were listable";
  EXPECT_EQ(GetInfo("enable_hibernation_debug"), "yes");
  EXPECT_EQ(GetInfo("hibernation_debug_level"), "2");
  EXPECT_EQ(GetInfo("enable_fan_debug"), "0x03");
  for (const veldtest::Standin* program : {&hibernationDebug_, &fanDebug_}) {
    const std::vector<veldtest::StandinCall> calls = program->Calls();
    ASSERT_EQ(calls.size(), 1u) << program->Path();
    EXPECT_EQ(calls[0].euid, 1024u) << program->Path();
    EXPECT_EQ(calls[0].egid, 100u) << program->Path();
  }
}

}  // namespace
}  // namespace servicetest
