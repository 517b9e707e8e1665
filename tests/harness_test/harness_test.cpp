// The harness inside the sandbox: the syslog catcher, stand-ins and the
// device fixture do what other tests rely on.
#include "harness.h"

#include <sys/statfs.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace {

using namespace veldtest;

class HarnessTest : public DeviceTest {};

// The first message has the form unit, colon, line number, space, text, so HasUnit finds it by
// "main" and the text without knowing 1234; the second has no such prefix and is looked up with
// Has.
TEST_F(HarnessTest, CatchesSyslogOfThisProcess) {
  syslog(LOG_ERR, "%s:%d %s", "main", 1234, "bad parameter");
  syslog(LOG_AUTH | LOG_WARNING, "plain text: with colon");
  ASSERT_TRUE(Log().HasUnit("main", "bad parameter")) << Log().Dump();
  std::vector<LogLine> found = Log().FindUnit("main", "bad parameter");
  ASSERT_EQ(1u, found.size());
  EXPECT_EQ(LOG_ERR, found[0].severity);
  // LOG_ERR carries no facility bits, and syslog then falls back to LOG_USER as long as openlog
  // has set no other default.
  EXPECT_EQ(LOG_USER, found[0].facility);
  EXPECT_TRUE(Log().Has("plain text: with colon")) << Log().Dump();
  EXPECT_EQ(LOG_AUTH, Log().Lines().back().facility);
  EXPECT_EQ(LOG_WARNING, Log().Lines().back().severity);
  Log().Clear();
  EXPECT_TRUE(Log().Lines().empty());
}

TEST_F(HarnessTest, UnitPrefixMatchesOnlyTheModulesForm) {
  const std::pair<const char*, bool> cases[] = {
      {"main:12 bad parameter", true},   {"main:7 bad parameter", true},
      {"main: bad parameter", false},    {"main:12 bad parameter.", false},
      {"main:12  bad parameter", false}, {"main:12bad parameter", false},
      {"mainx:12 bad parameter", false}, {"xmain:12 bad parameter", false},
      {"main:1a bad parameter", false},
  };
  for (const auto& c : cases) {
    // The first two cases match, so a line left from them would make HasUnit true for the later
    // cases that expect false.
    Log().Clear();
    syslog(LOG_ERR, "%s", c.first);
    EXPECT_EQ(c.second, Log().HasUnit("main", "bad parameter")) << c.first;
  }
}

TEST_F(HarnessTest, CatchesSyslogOfForkedChildren) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // LOG_PID puts the child's id into the line and LOG_DAEMON becomes the default facility; the
    // pid and facility checks below depend on both.
    openlog("harness-child", LOG_PID, LOG_DAEMON);
    syslog(LOG_INFO, "supportform_util:%d from the child", 77);
    // _exit ends the child here, so it neither runs the rest of the test nor the exit handlers
    // inherited from the test program.
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // The end of the child does not prove that its line has been caught yet, hence the wait. It must
  // succeed before the [0] below, which needs a non-empty result.
  ASSERT_TRUE(Log().WaitUnit("supportform_util", "from the child", 2000)) << Log().Dump();
  LogLine line = Log().FindUnit("supportform_util", "from the child")[0];
  EXPECT_EQ(child, line.pid);
  EXPECT_EQ(LOG_DAEMON, line.facility);
  EXPECT_EQ(LOG_INFO, line.severity);
  closelog();
}

TEST_F(HarnessTest, StandinRecordsRunsAndDoesAsTold) {
  StandinSpec spec;
  // The length is given because the text holds a NUL: all 8 bytes count, where the plain
  // constructor would stop after "bin".
  spec.out = std::string("bin\0ary\n", 8);
  spec.exitStatus = 3;
  // $2 is the empty second argument of the run below, so echo writes just a newline to the file.
  spec.script = "echo \"$2\" > /tmp/standin-second-arg";
  Standin standin = InstallStandin("/usr/veld/sbin/veldprobe", spec);
  ASSERT_EQ(0, chdir("/tmp"));
  std::string out;
  // Standard error joins the output: a stand-in says nothing of its own.
  EXPECT_EQ(3, RunProgram({"sh", "-c", "\"$0\" \"$@\" 2>&1", standin.Path(), "a b", "",
                           "line\nbreak", "*"},
                          &out));
  EXPECT_EQ(spec.out, out);
  EXPECT_EQ("\n", ReadFile("/tmp/standin-second-arg"));

  std::vector<StandinCall> calls = standin.Calls();
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ((std::vector<std::string>{"a b", "", "line\nbreak", "*"}), calls[0].args);
  EXPECT_EQ(0u, calls[0].ruid);
  EXPECT_EQ(0u, calls[0].euid);
  EXPECT_EQ("/tmp", calls[0].cwd);

  // Only the exit status is set, so the update must also drop the earlier output and script.
  // Clearing the calls leaves the next run as the single record.
  StandinSpec later;
  later.exitStatus = 0;
  standin.Update(later);
  standin.ClearCalls();
  EXPECT_EQ(0, RunProgram({standin.Path()}, &out));
  EXPECT_EQ("", out);
  ASSERT_EQ(1u, standin.Calls().size());
  EXPECT_TRUE(standin.Calls()[0].args.empty());
}

// Programs started with switched effective ids are recorded with them.
TEST_F(HarnessTest, StandinRecordsEffectiveIds) {
  Standin standin = InstallStandin("/usr/veld/bin/veldids");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Groups change first: once the effective user is 4321, the process may no longer take on
    // group 1234. Real and saved ids stay 0. The exit statuses 99 and 98 tell a failed switch from
    // a failed exec.
    if (setresgid(0, 1234, 0) != 0 || setresuid(0, 4321, 0) != 0) _exit(99);
    execl(standin.Path().c_str(), standin.Path().c_str(), "x", static_cast<char*>(nullptr));
    _exit(98);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(0, WEXITSTATUS(status));
  std::vector<StandinCall> calls = standin.Calls();
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ(0u, calls[0].ruid);
  EXPECT_EQ(4321u, calls[0].euid);
  EXPECT_EQ(0u, calls[0].rgid);
  EXPECT_EQ(1234u, calls[0].egid);
}

TEST_F(HarnessTest, ConcurrentStandinRunsKeepSeparateRecords) {
  Standin standin = InstallStandin("/usr/veld/bin/veldmany");
  std::vector<std::thread> runners;
  for (int i = 0; i < 8; ++i) {
    runners.emplace_back([&standin, i] { RunProgram({standin.Path(), std::to_string(i)}); });
  }
  for (std::thread& runner : runners) runner.join();
  std::vector<StandinCall> calls = standin.Calls();
  ASSERT_EQ(8u, calls.size());
  std::vector<std::string> seen;
  for (const StandinCall& call : calls) {
    ASSERT_EQ(1u, call.args.size());
    seen.push_back(call.args[0]);
  }
  // The runs finish in no fixed order, so the arguments are sorted before they are compared.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ((std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7"}), seen);
}

TEST_F(HarnessTest, ResetPutsTheDeviceBack) {
  SetInfo("kern_log_max", "yes");
  SetDeviceFact("edition", "vm");
  RemoveDeviceFact("serial_number");
  InstallPackage("Probe", {{"displayname", "Probe"}});
  Standin standin = InstallStandin("/usr/veld/bin/veldgone");
  const char* const leftovers[] = {"/etc/veld/supportform.conf", "/etc/veld/scheduler/1",
                                   "/tmp/@tmp/SupportFormAttach1/x", "/root/@tmp/x",
                                   "/run/veld-webapid/tasks/t1"};
  for (const char* path : leftovers) WriteFile(path, "x");
  syslog(LOG_ERR, "before reset");

  ResetDevice();

  EXPECT_EQ("", ReadFile("/etc/veldinfo.conf"));
  EXPECT_TRUE(Exists("/etc/veldinfo.conf"));
  // Presence and value are checked apart, so a fact that is missing cannot pass for one that is
  // empty.
  for (const auto& fact : DefaultDeviceFacts()) {
    EXPECT_TRUE(HasKey("/etc.defaults/veldinfo.conf", fact.first)) << fact.first;
    EXPECT_EQ(fact.second, SettingsValue("/etc.defaults/veldinfo.conf", fact.first)) << fact.first;
  }
  EXPECT_EQ("GM", SettingsValue("/etc.defaults/VERSION", "buildphase"));
  EXPECT_FALSE(Exists("/var/packages/Probe"));
  EXPECT_FALSE(Exists(standin.Path()));
  for (const char* path : leftovers) EXPECT_FALSE(Exists(path)) << path;
  // Folders the device needs stay, although the entry "1" inside this one has gone.
  EXPECT_TRUE(Exists("/etc/veld/scheduler"));
  EXPECT_TRUE(Exists("/tmp"));
  EXPECT_FALSE(Log().Has("before reset"));
}

TEST_F(HarnessTest, SettingsHelpersTellAbsentFromEmpty) {
  SetInfo("a", "1");
  SetInfo("b", "");
  SetInfo("a", "2");
  // The second SetInfo for "a" replaces the value where it stands: one line for "a", still ahead
  // of "b".
  EXPECT_EQ("a=\"2\"\nb=\"\"\n", ReadFile("/etc/veldinfo.conf"));
  EXPECT_TRUE(HasInfo("b"));
  EXPECT_FALSE(HasInfo("c"));
  EXPECT_EQ("2", GetInfo("a"));
  WriteFile("/etc/plain.conf", "k=v\nq=\"x y\"\n");
  EXPECT_EQ("v", SettingsValue("/etc/plain.conf", "k"));
  EXPECT_EQ("x y", SettingsValue("/etc/plain.conf", "q"));
}

// Tests rely on match meaning the whole text and search any part of it.
TEST(HarnessRegex, MatchIsWholeSearchIsAnyPart) {
  EXPECT_TRUE(veldtest::RegexMatch("real\t0m 1.25s", "real\t0m [0-9]+\\.[0-9][0-9]s"));
  EXPECT_FALSE(veldtest::RegexMatch("x real\t0m 1.25s", "real\t0m [0-9]+\\.[0-9][0-9]s"));
  EXPECT_TRUE(veldtest::RegexSearch("<a onclick = x>", "\\son[a-z]+\\s*=|javascript:"));
  EXPECT_FALSE(veldtest::RegexSearch("<a data-on=x>", "\\son[a-z]+\\s*=|javascript:"));
  EXPECT_EQ("a\\.b\\(c\\)", veldtest::RegexReplace("a.b(c)", "[.()]", "\\$&"));
}

// Free bytes for ordinary users, as blocks times block size; a failed statfs also gives 0.
unsigned long long Available(const std::string& dir) {
  struct statfs fs;
  if (statfs(dir.c_str(), &fs) != 0) return 0;
  return static_cast<unsigned long long>(fs.f_bavail) * fs.f_bsize;
}

TEST_F(HarnessTest, VolumesAndExactFreeSpace) {
  MountVolume(1, 8 << 20);
  MountVolume(3, 4 << 20, 4);
  // Volume 3 was mounted with a third argument of 4, which shows after its colon; volume 1,
  // mounted without one, shows 1.
  EXPECT_EQ("1:1 3:4", SettingsValue("/etc.defaults/veldinfo.conf", "volumes"));
  EXPECT_EQ(8ULL << 20, Available("/volume1"));
  // The targets fall from 5 MiB to 0 and then rise to 6 MiB, so FillTo must be able to give space
  // back as well as take it.
  const unsigned long long targets[] = {5ULL << 20, (1ULL << 20) + 4096, 4096, 0, 6ULL << 20};
  for (unsigned long long left : targets) {
    FillTo("/volume1", left);
    EXPECT_EQ(left, Available("/volume1")) << left;
  }
  EXPECT_EQ(4ULL << 20, Available("/volume3"));
}

TEST_F(HarnessTest, RunProgramCapturesOutputAndStatus) {
  std::string out;
  EXPECT_EQ(4, RunProgram({"sh", "-c", "printf 'a\\nb'; exit 4"}, &out));
  EXPECT_EQ("a\nb", out);
  // A program that cannot be started gives -1, apart from the exit status of one that ran.
  EXPECT_EQ(-1, RunProgram({"/nonexistent/program"}));
  EXPECT_EQ(Json::Value(3), ParseJson("{\"n\": 3}")["n"]);
}

// Returns one parameter and one context field, so the test sees that both inputs of CallHandler
// arrive.
void EchoHandler(VELD::APIRequest* request, VELD::APIResponse* response) {
  Json::Value data;
  data["name"] = request->GetParam("name", "none");
  data["user"] = request->Context().user;
  response->SetSuccess(data);
}

void RefusingHandler(VELD::APIRequest*, VELD::APIResponse* response) { response->SetError(4700); }

TEST_F(HarnessTest, CallHandlerAnswersAsTheHostWould) {
  VELD::RequestContext context;
  context.user = "alice";
  std::unique_ptr<HandlerResult> echo =
      CallHandler(EchoHandler, ParseJson("{\"name\": \"probe\"}"), context);
  // The handler sets only the data; the "success" and "data" members around it come from the
  // harness.
  EXPECT_EQ(ParseJson("{\"success\": true, \"data\": {\"name\": \"probe\", \"user\": \"alice\"}}"),
            echo->answer);
  std::unique_ptr<HandlerResult> refused = CallHandler(RefusingHandler, Json::objectValue);
  EXPECT_FALSE(refused->response.IsSuccess());
  EXPECT_EQ(ParseJson("{\"success\": false, \"error\": {\"code\": 4700}}"), refused->answer);
}

}  // namespace
