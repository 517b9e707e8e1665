// Program runs: results and error codes, argument vectors, output routing,
// the child's environment, streams, the time limit and services.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <veld/sys.h>

#include <string>

#include "harness.h"

namespace {

const char kBin[] = "/usr/veld/test-bin";

std::string Script(const std::string& name, const std::string& body) {
  std::string path = std::string(kBin) + "/" + name;
  // The execute bits are needed for the program to start at all. In a body, $1 and $2 are the
  // arguments the test passes.
  veldtest::WriteFile(path, "#!/bin/sh\n" + body + "\n", 0755);
  return path;
}

void SetTimeout(int seconds) {
  // SetTimeout(1) writes exec_timeout="1" as the only setting. TearDown removes the file, so a
  // short limit does not reach later tests.
  veldtest::WriteFile(VELD_SYS_CONF, "exec_timeout=\"" + std::to_string(seconds) + "\"\n");
}

std::string ReadAll(FILE* stream) {
  std::string text;
  // A line longer than 511 characters arrives in pieces that are joined again. Reading stops at
  // end of file, so this blocks while a process still holds the writing end open.
  char buf[512];
  while (fgets(buf, sizeof(buf), stream) != nullptr) text += buf;
  return text;
}

// True when the process is gone (or only waits to be reaped).
bool ProcessEnded(pid_t pid) {
  // The program name stands in parentheses and may itself contain ')' or spaces, so the search
  // runs from the end. The state letter is two characters past the last ')': in "12 (sh) Z 1" the
  // ')' is at 6 and the 'Z' at 8.
  std::string stat = veldtest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The /proc entry disappears once the process has been reaped, so no text means it is gone.
  if (stat.empty()) return true;
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && stat.size() > paren + 2 && stat[paren + 2] == 'Z';
}

class ExecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    veldtest::RemoveAll(kBin);
    veldtest::RemoveAll(VELD_SYS_CONF);
    VLIBCErrSet(VLIBC_ERR_NONE, nullptr, 0);
  }
  void TearDown() override { veldtest::RemoveAll(VELD_SYS_CONF); }
};

// One row is run in three ways, through VLIBCExec, VLIBCExecl and VLIBCPopen, and its expected
// values must hold for all three.
struct RunCase {
  const char* name;
  const char* body;  // null: the program does not exist
  int result;
  int error;
  int status;  // exit status or signal kept in the error state
  int err;     // errno kept in the error state
};

// A program that ran keeps its exit status or signal number with errno 0. One that never started
// keeps status 0 and the errno of the failed start.
const RunCase kRunCases[] = {
    {"exit0", "exit 0", 0, VLIBC_ERR_NONE, 0, 0},
    {"exit1", "exit 1", -1, VLIBC_ERR_EXEC_STATUS, 1, 0},
    {"exit255", "exit 255", -1, VLIBC_ERR_EXEC_STATUS, 255, 0},
    {"signal", "kill -TERM $$", -1, VLIBC_ERR_EXEC_SIGNAL, SIGTERM, 0},
    {"missing", nullptr, -1, VLIBC_ERR_EXEC_START, 0, ENOENT},
};

// A failure's error state names the program and keeps its status and errno.
void ExpectRunState(const RunCase& c, const std::string& path, const char* how) {
  EXPECT_EQ(c.error, VLIBCErrGet()) << how << " " << c.name;
  if (c.error == VLIBC_ERR_NONE) return;
  EXPECT_EQ(path, VLIBCErrorGetSubject()) << how << " " << c.name;
  EXPECT_EQ(c.status, VLIBCErrorGetStatus()) << how << " " << c.name;
  EXPECT_EQ(c.err, VLIBCErrorGetErrno()) << how << " " << c.name;
}

TEST_F(ExecTest, ResultsAndErrorCodes) {
  for (const RunCase& c : kRunCases) {
    // SetUp emptied the directory and nothing writes "none", so that path does not exist.
    std::string path = c.body != nullptr ? Script(c.name, c.body) : std::string(kBin) + "/none";
    // Reset before each of the three runs. Otherwise a run that recorded nothing could pass on the
    // state left by the one before.
    VLIBCErrSet(VLIBC_ERR_NONE, nullptr, 0);
    EXPECT_EQ(c.result, VLIBCExec(path.c_str(), "a", nullptr, nullptr, nullptr)) << c.name;
    ExpectRunState(c, path, "Exec");
    VLIBCErrSet(VLIBC_ERR_NONE, nullptr, 0);
    // The arguments are variadic, so the closing null is cast to char* to have the type of the
    // other entries.
    EXPECT_EQ(c.result, VLIBCExecl(path.c_str(), VLIBC_EXEC_QUIET, "a", (char*)nullptr)) << c.name;
    ExpectRunState(c, path, "Execl");
    VLIBCErrSet(VLIBC_ERR_NONE, nullptr, 0);
    FILE* stream = VLIBCPopen(path.c_str(), "r", "a", (char*)nullptr);
    // A program that cannot start gives no stream, and the error is set by then. For the others
    // the result is known only at VLIBCPclose.
    if (c.body == nullptr) {
      EXPECT_EQ(nullptr, stream) << c.name;
    } else {
      ASSERT_NE(nullptr, stream) << c.name;
      ReadAll(stream);
      EXPECT_EQ(c.result, VLIBCPclose(stream)) << c.name;
    }
    ExpectRunState(c, path, "Popen");
  }
}

TEST_F(ExecTest, AProgramThatIsNotExecutableDoesNotStart) {
  std::string path = std::string(kBin) + "/plain";
  // With no execute bit set, even root cannot start the file.
  veldtest::WriteFile(path, "#!/bin/sh\nexit 0\n", 0644);
  EXPECT_EQ(-1, VLIBCExec(path.c_str(), nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(VLIBC_ERR_EXEC_START, VLIBCErrGet());
}

TEST_F(ExecTest, ArgumentsReachTheProgramUntouched) {
  veldtest::Standin standin = veldtest::Standin::Install(std::string(kBin) + "/record");
  // Each text would change or split if a shell handled it: spaces, a command substitution, a
  // separator, a wildcard, an empty argument, unbalanced quotes and a look-alike option.
  const char* tricky[] = {"a b", "$(touch /tmp/injected)", ";", "*", "", "'\"", "--x=1"};
  ASSERT_EQ(0, VLIBCExec(standin.Path().c_str(), tricky[0], tricky[1], tricky[2], tricky[3]));
  ASSERT_EQ(0, VLIBCExecl(standin.Path().c_str(), VLIBC_EXEC_KEEP, tricky[4], tricky[5], tricky[6],
                          (char*)nullptr));
  FILE* stream = VLIBCPopen(standin.Path().c_str(), "r", tricky[0], tricky[5], (char*)nullptr);
  ASSERT_NE(nullptr, stream);
  ReadAll(stream);
  ASSERT_EQ(0, VLIBCPclose(stream));
  // The Exec list ends at the first null.
  ASSERT_EQ(0, VLIBCExec(standin.Path().c_str(), "one", nullptr, "ignored", nullptr));

  std::vector<veldtest::StandinCall> calls = standin.Calls();
  // Asserted before the indexing below, which needs all four calls in the order they were made.
  ASSERT_EQ(4u, calls.size());
  EXPECT_EQ((std::vector<std::string>{tricky[0], tricky[1], tricky[2], tricky[3]}), calls[0].args);
  EXPECT_EQ((std::vector<std::string>{tricky[4], tricky[5], tricky[6]}), calls[1].args);
  EXPECT_EQ((std::vector<std::string>{tricky[0], tricky[5]}), calls[2].args);
  EXPECT_EQ((std::vector<std::string>{"one"}), calls[3].args);
  // The file would appear if a shell had expanded the second argument.
  EXPECT_FALSE(veldtest::Exists("/tmp/injected"));
}

// Runs `run` with this process's standard output and error sent to a file
// and returns what landed there.
template <typename Run>
std::string CaptureOutput(Run run) {
  const char kCapture[] = "/tmp/sys-exec-capture";
  // Text still waiting in the stdio buffers would otherwise be written into the capture file once
  // the descriptors are switched.
  fflush(stdout);
  fflush(stderr);
  // Close-on-exec applies to this descriptor only. The copies that dup2 puts at 1 and 2 do not
  // carry the flag, so the child can inherit them.
  int file = open(kCapture, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int savedOut = dup(1);
  int savedErr = dup(2);
  dup2(file, 1);
  // Both copies share one file offset, so error text lands after the output instead of over it.
  dup2(file, 2);
  run();
  dup2(savedOut, 1);
  dup2(savedErr, 2);
  close(savedOut);
  close(savedErr);
  close(file);
  return veldtest::ReadFile(kCapture);
}

TEST_F(ExecTest, OptionWordsRouteOutput) {
  std::string path = Script("talk", "echo out; echo err >&2");
  std::string kept = CaptureOutput(
      [&] { EXPECT_EQ(0, VLIBCExecl(path.c_str(), VLIBC_EXEC_KEEP, (char*)nullptr)); });
  EXPECT_EQ("out\nerr\n", kept);
  std::string quiet = CaptureOutput(
      [&] { EXPECT_EQ(0, VLIBCExecl(path.c_str(), VLIBC_EXEC_QUIET, (char*)nullptr)); });
  EXPECT_EQ("", quiet);
  // An option word the call does not accept ends in a parameter error, not in some default
  // routing.
  EXPECT_EQ(-1, VLIBCExecl(path.c_str(), 0x12, (char*)nullptr));
  EXPECT_EQ(VLIBC_ERR_BAD_PARAMETER, VLIBCErrGet());
}

// The whole output of one program run through VLIBCPopen.
std::string OutputOf(const char* program, const char* arg1, const char* arg2) {
  // A null arg2 already ends the list. The last null is needed when arg2 is given.
  FILE* stream = VLIBCPopen(program, "r", arg1, arg2, (char*)nullptr);
  if (stream == nullptr) return "(not started)";
  std::string text = ReadAll(stream);
  EXPECT_EQ(0, VLIBCPclose(stream)) << program;
  return text;
}

// The hexadecimal signal set of a /proc status line such as "SigIgn:".
unsigned long long SignalSet(const std::string& status, const std::string& field) {
  size_t at = status.find(field + ":\t");
  // A missing field gives all bits set, so a comparison with 0 fails instead of passing unnoticed.
  if (at == std::string::npos) return ~0ULL;
  // The 2 skips the colon and the tab. Signal n is bit n - 1, so a blocked SIGUSR1 (10 on common
  // Linux platforms) reads as 200 hexadecimal.
  return strtoull(status.c_str() + at + field.size() + 2, nullptr, 16);
}

std::string Field(const std::string& status, const std::string& field) {
  // The first match is taken. For "Pid" that is the process's own line, since PPid and TracerPid
  // come later in the status text.
  size_t at = status.find(field + ":\t");
  if (at == std::string::npos) return "";
  size_t begin = at + field.size() + 2;
  return status.substr(begin, status.find('\n', begin) - begin);
}

TEST_F(ExecTest, ChildStartsClean) {
  // A descriptor without close-on-exec, an ignored SIGPIPE and a blocked
  // signal, as a server process may have them.
  const int kLeaked = 100;
  // dup2 clears close-on-exec on the copy, so descriptor 100 would reach the child unless the
  // library closes it.
  ASSERT_EQ(kLeaked, dup2(open("/etc/hostname", O_RDONLY | O_CLOEXEC), kLeaked));
  struct sigaction ignore = {}, old = {};
  ignore.sa_handler = SIG_IGN;
  // An ignored signal stays ignored across exec, and so does the blocked mask set below, so the
  // library has to reset both for the child.
  sigaction(SIGPIPE, &ignore, &old);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigprocmask(SIG_BLOCK, &block, &oldMask);

  // The programs report on themselves (/proc/self), so no shell in between
  // can blur the picture.
  std::string status = OutputOf("/bin/cat", "/proc/self/status", nullptr);
  std::string fds = OutputOf("/bin/ls", "/proc/self/fd", nullptr);

  // Mask, handler and descriptor are put back before the expectations, so the rest of the test
  // process is not affected.
  sigprocmask(SIG_SETMASK, &oldMask, nullptr);
  sigaction(SIGPIPE, &old, nullptr);
  close(kLeaked);

  EXPECT_EQ(Field(status, "Pid"), Field(status, "NSpgid")) << "a process group of its own";
  // Signals 32 and 33 belong to glibc, whose posix_spawn ignores them in a
  // child while the parent handles them; every other one must be default.
  EXPECT_EQ(0u, SignalSet(status, "SigIgn") & ~0x180000000ULL) << status;
  EXPECT_EQ(0u, SignalSet(status, "SigBlk")) << status;
  // ls prints one name per line into a pipe. The newlines on both sides make 100 match as a whole
  // line, and the one put in front covers the first entry.
  EXPECT_EQ(std::string::npos, ("\n" + fds).find("\n" + std::to_string(kLeaked) + "\n")) << fds;
}

TEST_F(ExecTest, PopenStreamsOutputAndReportsStatus) {
  // The exit status is the second argument, or 0 without one, so passing "3" makes the same script
  // fail.
  std::string path = Script("lines", "echo one; echo \"$1\"; exit ${2:-0}");
  FILE* stream = VLIBCPopen(path.c_str(), "r", "two", (char*)nullptr);
  ASSERT_NE(nullptr, stream);
  EXPECT_EQ("one\ntwo\n", ReadAll(stream));
  EXPECT_EQ(0, VLIBCPclose(stream));

  stream = VLIBCPopen(path.c_str(), "r", "x", "3", (char*)nullptr);
  ASSERT_NE(nullptr, stream);
  EXPECT_EQ("one\nx\n", ReadAll(stream));
  // The output arrived whole although the program failed; the failure shows only here.
  EXPECT_EQ(-1, VLIBCPclose(stream));
  EXPECT_EQ(VLIBC_ERR_EXEC_STATUS, VLIBCErrGet());

  EXPECT_EQ(nullptr, VLIBCPopen(path.c_str(), "w", (char*)nullptr));
  EXPECT_EQ(VLIBC_ERR_BAD_PARAMETER, VLIBCErrGet());
}

TEST_F(ExecTest, RunsThatOutliveTheLimitAreKilledWithTheirGroup) {
  // One second against a sleep of 60, so a run that ends soon was ended by the limit.
  SetTimeout(1);
  const std::string pidFile = "/tmp/sys-exec-sleeper";
  // Each script starts sleep in the background, records its pid and waits. Killing only the shell
  // would leave the sleep alive, which is what the check at the end looks for.
  struct Case {
    const char* name;
    const char* body;
    bool popen;
  } cases[] = {
      {"exec", "sleep 60 & echo $! > /tmp/sys-exec-sleeper; wait", false},
      // Never exits, never closes its output: the reader must not hang.
      {"popen holding output", "sleep 60 & echo $! > /tmp/sys-exec-sleeper; wait", true},
      // Closes its output at once but never exits.
      {"popen closed output", "exec >&-; sleep 60 & echo $! > /tmp/sys-exec-sleeper; wait", true},
  };
  for (const Case& c : cases) {
    veldtest::RemoveAll(pidFile);
    std::string path = Script("hang", c.body);
    VLIBCErrSet(VLIBC_ERR_NONE, nullptr, 0);
    if (c.popen) {
      FILE* stream = VLIBCPopen(path.c_str(), "r", (char*)nullptr);
      ASSERT_NE(nullptr, stream) << c.name;
      // While the sleep holds the output open this read cannot end by itself, so the limit has to
      // act during the read and not first in VLIBCPclose.
      ReadAll(stream);
      EXPECT_EQ(-1, VLIBCPclose(stream)) << c.name;
    } else {
      EXPECT_EQ(-1, VLIBCExec(path.c_str(), nullptr, nullptr, nullptr, nullptr)) << c.name;
    }
    EXPECT_EQ(VLIBC_ERR_EXEC_TIMEOUT, VLIBCErrGet()) << c.name;
    // atoi gives 0 for an empty file, which the assertion below catches before 0 is used as a pid.
    pid_t sleeper = static_cast<pid_t>(atoi(veldtest::ReadFile(pidFile).c_str()));
    ASSERT_GT(sleeper, 0) << c.name;
    // A killed process takes a moment to go, so it is polled for up to 100 times 10 ms, about one
    // second.
    for (int i = 0; i < 100 && !ProcessEnded(sleeper); ++i) usleep(10000);
    EXPECT_TRUE(ProcessEnded(sleeper)) << c.name << ": the program's own child survived";
  }
}

TEST_F(ExecTest, ServicesGoThroughTheServiceControl) {
  veldtest::Standin ctl =
      veldtest::Standin::Install(VELD_SERVICECTL, {"", 0, 0, "[ \"$2\" = veldrelayd ] || exit 1"});
  struct Case {
    const char* service;
    int running;
    int reload;
  } cases[] = {{"veldrelayd", 1, 0}, {"stopped", 0, -1}};
  for (const Case& c : cases) {
    // Without this the second row would find four calls, its own after those of the first.
    ctl.ClearCalls();
    EXPECT_EQ(c.running, VLIBServiceIsRunning(c.service) != 0 ? 1 : 0) << c.service;
    EXPECT_EQ(c.reload, VLIBServiceReload(c.service)) << c.service;
    std::vector<veldtest::StandinCall> calls = ctl.Calls();
    ASSERT_EQ(2u, calls.size()) << c.service;
    EXPECT_EQ((std::vector<std::string>{"is-running", c.service}), calls[0].args);
    EXPECT_EQ((std::vector<std::string>{"reload", c.service}), calls[1].args);
  }
  veldtest::RemoveAll(VELD_SERVICECTL);
  // A service control that cannot be started reads as "not running"; the error state is what tells
  // the two apart.
  EXPECT_EQ(0, VLIBServiceIsRunning("veldrelayd"));
  EXPECT_EQ(VLIBC_ERR_EXEC_START, VLIBCErrGet());
}

}  // namespace
