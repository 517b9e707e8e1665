// The debug switches: exact programs and arguments, the order of program
// and key write, nothing done when the stored state already matches, and
// writes that reach the settings file from an unprivileged effective user.
#include "debug_switches.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "SupportForm.h"
#include "service_fixture.h"

namespace servicetest {
namespace {

typedef std::vector<std::vector<std::string>> ArgLists;
const ArgLists kNoRun = {};

class DebugSwitchTest : public ServiceTest {};

TEST_F(DebugSwitchTest, ProgramsKeysAndOrder) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> stored;
    std::function<int()> call;
    const char* program;  // the facility's program
    int programExit;
    bool relayRunning;
    int reloadExit;
    int result;
    ArgLists programRuns;
    std::string key;        // the switch's state key
    const char* value;      // its value afterwards; null: absent
    bool keyBeforeProgram;  // the program already saw the new value
    const char* message;    // logged by "main"; null: none of the switch's own
  } cases[] = {
      // clang-format off
      // Each case: name and stored state; the call and the device (program,
      // its exit, relay daemon running, its reload exit); what must follow
      // (result, program runs, key, its value, key written first, message).
      {"log level up on, relay running", {},
       [] { return SetLogLevelUp(true); }, kAdjustKernLevel, 0, true, 0,
       0, {{"7"}}, "kern_log_max", "yes", false, nullptr},
      {"log level up off, relay stopped", {{"kern_log_max", "yes"}},
       [] { return SetLogLevelUp(false); }, kAdjustKernLevel, 0, false, 0,
       0, {{}}, "kern_log_max", "no", false, nullptr},
      {"log level up already on", {{"kern_log_max", "yes"}},
       [] { return SetLogLevelUp(true); }, kAdjustKernLevel, 0, true, 0,
       0, kNoRun, "kern_log_max", "yes", false, nullptr},
      {"log level up already off (absent)", {},
       [] { return SetLogLevelUp(false); }, kAdjustKernLevel, 0, true, 0,
       0, kNoRun, "kern_log_max", nullptr, false, nullptr},
      {"log level up, program fails", {},
       [] { return SetLogLevelUp(true); }, kAdjustKernLevel, 1, true, 0,
       -1, {{"7"}}, "kern_log_max", nullptr, false, "failed to change log level"},
      {"log level reset, program fails", {{"kern_log_max", "yes"}},
       [] { return SetLogLevelUp(false); }, kAdjustKernLevel, 1, true, 0,
       -1, {{}}, "kern_log_max", "yes", false, "failed to reset log level"},
      {"log level up, reload fails", {},
       [] { return SetLogLevelUp(true); }, kAdjustKernLevel, 0, true, 1,
       0, {{"7"}}, "kern_log_max", "yes", false, "failed to reload veldrelayd"},
      {"hibernation on", {},
       [] { return SetHibernationDebug(true, 5); }, kHibernationDebug, 0, false, 0,
       0, {{}}, "enable_hibernation_debug", "yes", true, nullptr},
      {"hibernation new level only",
       {{"enable_hibernation_debug", "yes"}, {"hibernation_debug_level", "3"}},
       [] { return SetHibernationDebug(true, 5); }, kHibernationDebug, 0, false, 0,
       0, {{}}, "hibernation_debug_level", "5", true, nullptr},
      {"hibernation unchanged",
       {{"enable_hibernation_debug", "yes"}, {"hibernation_debug_level", "5"}},
       [] { return SetHibernationDebug(true, 5); }, kHibernationDebug, 0, false, 0,
       0, kNoRun, "enable_hibernation_debug", "yes", false, nullptr},
      {"hibernation program fails", {},
       [] { return SetHibernationDebug(true, 2); }, kHibernationDebug, 1, false, 0,
       0, {{}}, "hibernation_debug_level", "2", true, "failed to start hibernation debug"},
      {"status dump on", {},
       [] { return SetSysStatDump(true); }, kSystemDump, 0, false, 0,
       0, {{"enable"}}, "sys_stat_dump", "yes", false, nullptr},
      {"status dump off", {{"sys_stat_dump", "yes"}},
       [] { return SetSysStatDump(false); }, kSystemDump, 0, false, 0,
       0, {{"disable"}}, "sys_stat_dump", "no", false, nullptr},
      {"status dump already on", {{"sys_stat_dump", "yes"}},
       [] { return SetSysStatDump(true); }, kSystemDump, 0, false, 0,
       0, kNoRun, "sys_stat_dump", "yes", false, nullptr},
      {"status dump program fails", {},
       [] { return SetSysStatDump(true); }, kSystemDump, 1, false, 0,
       -1, {{"enable"}}, "sys_stat_dump", nullptr, false, "failed to start system dump service"},
      {"fan debug on", {},
       [] { return SetFanDebug(true); }, kFanDebug, 0, false, 0,
       0, {{}}, "enable_fan_debug", "0x03", true, nullptr},
      {"fan debug off", {{"enable_fan_debug", "0x03"}},
       [] { return SetFanDebug(false); }, kFanDebug, 0, false, 0,
       0, {{}}, "enable_fan_debug", "0x00", true, nullptr},
      {"fan debug 0x01 counts as on", {{"enable_fan_debug", "0x01"}},
       [] { return SetFanDebug(true); }, kFanDebug, 0, false, 0,
       0, kNoRun, "enable_fan_debug", "0x01", false, nullptr},
      {"fan debug program fails", {},
       [] { return SetFanDebug(true); }, kFanDebug, 1, false, 0,
       -1, {{}}, "enable_fan_debug", "0x03", true, "failed to start fan debug"},
      // clang-format on
  };
  for (const Case& c : cases) {
    SetUp();  // a fresh device for every case
    for (const auto& kv : c.stored) SetInfo(kv.first, kv.second);
    const veldtest::Standin program =
        InstallStandin(c.program, DebugProgramSpec(c.program, c.programExit));
    serviceCtl_.Update(ServiceCtlSpec(c.relayRunning, c.reloadExit));
    const std::string before = veldtest::ReadFile(kInfoConf);

    EXPECT_EQ(c.call(), c.result) << c.name;
    EXPECT_EQ(Runs(program), c.programRuns) << c.name;
    if (c.value == nullptr) {
      EXPECT_FALSE(HasInfo(c.key)) << c.name;
    } else {
      EXPECT_EQ(GetInfo(c.key), c.value) << c.name;
    }
    if (c.programRuns.empty()) {
      EXPECT_EQ(veldtest::ReadFile(kInfoConf), before) << c.name << ": nothing written";
    } else if (c.value != nullptr &&
               (c.stored.count(c.key) == 0 || c.stored.at(c.key) != c.value)) {
      const std::string seen = SeenSettings(c.program);
      const std::string newLine = c.key + "=\"" + (c.value ? c.value : "") + "\"";
      EXPECT_EQ(seen.find(newLine) != std::string::npos, c.keyBeforeProgram)
          << c.name << ": settings seen by the program:\n"
          << seen;
    }
    if (c.message) {
      EXPECT_TRUE(Log().HasUnit("main", c.message)) << c.name << ": " << Log().Dump();
    }
    // Only the log level switch asks after the relay daemon, and reloads it
    // only when it runs.
    ArgLists service;
    if (c.program == kAdjustKernLevel && c.result == 0 && !c.programRuns.empty()) {
      service.push_back({"is-running", "veldrelayd"});
      if (c.relayRunning) service.push_back({"reload", "veldrelayd"});
    }
    EXPECT_EQ(Runs(serviceCtl_), service) << c.name;
  }
}

// A settings file that cannot be written (its lock cannot be taken): each
// switch fails, the ones that write first without running their program.
TEST_F(DebugSwitchTest, UnwritableSettingsFile) {
  const std::string lock = std::string(kInfoConf) + ".lock";
  struct Case {
    const char* name;
    std::function<int()> call;
    const char* program;
    bool programRuns;
    const char* message;  // null: the switch logs nothing of its own
  } cases[] = {
      {"log level up", [] { return SetLogLevelUp(true); }, kAdjustKernLevel, true, nullptr},
      {"hibernation", [] { return SetHibernationDebug(true, 5); }, kHibernationDebug, false,
       "failed to edit config file"},
      {"status dump", [] { return SetSysStatDump(true); }, kSystemDump, true, nullptr},
      {"fan debug", [] { return SetFanDebug(true); }, kFanDebug, false,
       "failed to edit config file"},
  };
  for (const Case& c : cases) {
    SetUp();  // a fresh device for every case
    veldtest::RemoveAll(lock);
    veldtest::MakeDirs(lock);
    const veldtest::Standin program = InstallStandin(c.program, DebugProgramSpec(c.program));
    EXPECT_LT(c.call(), 0) << c.name;
    EXPECT_EQ(program.Calls().size(), c.programRuns ? 1u : 0u) << c.name;
    EXPECT_EQ(Log().HasUnit("main", "failed to edit config file"), c.message != nullptr)
        << c.name << ": " << Log().Dump();
    EXPECT_EQ(veldtest::ReadFile(kInfoConf), "") << c.name;
  }
  veldtest::RemoveAll(lock);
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
