// The task runner: work runs in a detached process that holds none of the
// caller's descriptors but those handed over, changes nothing of the
// caller, and ends itself, whether the work returns or throws; the caller
// goes on at once, and nothing after the call runs twice. A task forked
// from a handler takes over the request's uploads and ends when the
// handler returns.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <veld/os/fault_env.h>
#include <veld/os/fd.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "harness.h"

namespace {

const char kReport[] = "/tmp/background-report";
const char kAfterCall[] = "/tmp/background-after-call";

// Waits (5 s at most) until what `path` holds satisfies `done`; that text
// (the last read when the time ran out).
std::string WaitFor(const char* path, const std::function<bool(const std::string&)>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::string text = veldtest::ReadFile(path);
  while (!done(text) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    text = veldtest::ReadFile(path);
  }
  return text;
}

const char kStateDir[] = "/run/webapi-task-runner-test";

class TaskRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(veldtest::InsideSandbox());
    veldtest::RemoveAll(kStateDir);
    VELD::SetStateDir(kStateDir);
    veldtest::RemoveAll(kReport);
    veldtest::RemoveAll(kAfterCall);
  }
  // A task's last record write may come after its test's checks: wait for
  // every task to end so that it cannot land in the next test's folder.
  void TearDown() override;
};

bool EndsWithNewline(const std::string& text) { return !text.empty() && text.back() == '\n'; }

// The task's record once it reached a final state (5 s at most).
VELD::TaskRecord FinalRecord(const std::string& id) {
  VELD::TaskRecord record;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!(VELD::ReadTask(id, &record) && VELD::IsFinal(record.state)) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return record;
}

void TaskRunnerTest::TearDown() {
  for (const std::string& id : veldos::EntryNames(std::string(kStateDir) + "/tasks")) {
    FinalRecord(id);
  }
}

TEST_F(TaskRunnerTest, WorkRunsDetachedAndEndsItself) {
  struct Case {
    const char* name;
    bool throws;
  };
  const Case kCases[] = {{"work returns", false}, {"work throws", true}};
  int inherited = open("/dev/null", O_RDONLY);  // no O_CLOEXEC: a plain fork keeps it
  ASSERT_GT(inherited, 2);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    veldtest::RemoveAll(kReport);
    veldtest::RemoveAll(kAfterCall);
    const pid_t caller = getpid();
    char callerCwd[4096] = {0};
    ASSERT_NE(getcwd(callerCwd, sizeof(callerCwd)), nullptr);
    const mode_t callerUmask = umask(022);
    umask(callerUmask);
    int rc = VELD::RunTask(VELD::TaskHandover(), [&] {
      std::string line = "parent_is_caller=" + std::to_string(getppid() == caller) +
                         " own_session=" + std::to_string(getsid(0) != getsid(caller)) +
                         " inherited_open=" + std::to_string(fcntl(inherited, F_GETFD) != -1) +
                         " stdout_null=" + std::to_string(isatty(STDOUT_FILENO) == 0) +
                         " in_task=" + std::to_string(VELD::InTask()) + "\n";
      // What a task changes in its process stays there.
      if (chdir("/") != 0) line = "chdir failed\n";
      umask(0);
      setenv("VELD_TASK_RUNNER_TEST", "1", 1);
      veldtest::WriteFile(kReport, line);
      if (c.throws) throw std::runtime_error("thrown by the work");
    });
    // Only the caller gets here.
    veldtest::WriteFile(kAfterCall, std::to_string(getpid()) + "\n");
    EXPECT_GT(rc, 0);
    EXPECT_EQ(WaitFor(kReport, EndsWithNewline),
              "parent_is_caller=0 own_session=1 inherited_open=0 stdout_null=1 in_task=1\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(veldtest::ReadFile(kAfterCall), std::to_string(caller) + "\n");
    char cwd[4096] = {0};
    EXPECT_STREQ(getcwd(cwd, sizeof(cwd)), callerCwd);
    EXPECT_EQ(umask(callerUmask), callerUmask);
    EXPECT_EQ(getenv("VELD_TASK_RUNNER_TEST"), nullptr);
    EXPECT_FALSE(VELD::InTask());
    // Not our child: nothing to reap.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
  close(inherited);
}

// A descriptor handed over stays open in the task; the record follows the
// task to its end and keeps the files it took over.
TEST_F(TaskRunnerTest, HandoverKeepsItsDescriptorAndTheRecordFollowsTheTask) {
  int lock = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GT(lock, 2);
  VELD::TaskHandover handover;
  handover.prefix = "runnertest";
  handover.keepFds.push_back(lock);
  handover.files.push_back("/tmp/taken-over-by-the-task");
  std::string id;
  pid_t pid = VELD::ForkTask(handover, &id);
  if (pid == 0) {
    veldtest::WriteFile(kReport, "lock_open=" + std::to_string(fcntl(lock, F_GETFD) != -1) +
                                     " id=" + VELD::CurrentTaskId() + "\n");
    VELD::EndTask();
  }
  close(lock);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(id.compare(0, 11, "runnertest_"), 0) << id;
  EXPECT_EQ(WaitFor(kReport, EndsWithNewline), "lock_open=1 id=" + id + "\n");
  VELD::TaskRecord record = FinalRecord(id);
  EXPECT_EQ(record.state, VELD::TaskState::kEnded);
  EXPECT_EQ(record.pid, pid);
  EXPECT_EQ(record.files, std::vector<std::string>{"/tmp/taken-over-by-the-task"});
  EXPECT_EQ(VELD::FilesTakenOverByTasks(), std::vector<std::string>{"/tmp/taken-over-by-the-task"});
}

// Now, in seconds, by the clock the kernel stamps a file with: time() reads
// a coarser clock that may still show the second before a record's stamp.
time_t FileClockNow() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec;
}

// A task killed before it ended reads as failed, and the expiry removes
// its record with what it took over (a killed send's files).
TEST_F(TaskRunnerTest, AKilledTaskReadsAsFailedAndExpiresWithItsFiles) {
  const std::string taken = "/tmp/taken-by-a-killed-task";
  veldtest::WriteFile(taken + "/report.txt", "left by the send");
  VELD::TaskHandover handover;
  handover.files.push_back(taken);
  std::string id;
  pid_t pid = VELD::ForkTask(handover, &id);
  if (pid == 0) {
    pause();
    _exit(0);
  }
  ASSERT_GT(pid, 0);
  VELD::TaskRecord record;
  ASSERT_TRUE(VELD::ReadTask(id, &record));
  EXPECT_EQ(record.state, VELD::TaskState::kStarted);
  kill(pid, SIGKILL);
  EXPECT_EQ(FinalRecord(id).state, VELD::TaskState::kFailed);
  EXPECT_TRUE(veldtest::Exists(taken + "/report.txt")) << "kept until the expiry";
  EXPECT_EQ(VELD::APIPolling::RemoveEndedBefore(time(nullptr) - 3600), 0) << "not old enough";
  EXPECT_EQ(VELD::APIPolling::RemoveEndedBefore(FileClockNow() + 1), 1);
  EXPECT_FALSE(veldtest::Exists(taken));
  EXPECT_FALSE(VELD::ReadTask(id, &record));
}

// Forked from a handler (as VLIBCProcFork does), the task takes over the
// directories of the uploads the handler uses (asked for by name), whatever
// the handler placed there, and ends when the handler returns: nothing
// after APIRunner::Run runs in it.
void ForkingHandler(VELD::APIRequest* request, VELD::APIResponse* response) {
  std::string used = request->GetParam("use", Json::Value("")).asString();
  if (!used.empty() && !request->IsUploadedFile(used)) {
    response->SetError(4700);
    return;
  }
  VELD::TaskHandover handover;
  handover.takesRequestUploads = true;
  pid_t pid = VELD::ForkTask(handover);
  if (pid == 0) {
    veldtest::WriteFile(kReport, "task ran\n");
    return;
  }
  Json::Value data(Json::objectValue);
  data["pid"] = pid;
  response->SetSuccess(data);
}

TEST_F(TaskRunnerTest, AHandlersTaskTakesOverTheUploadsItUsesAndEndsWithTheHandler) {
  const std::string used = std::string(kStateDir) + "/uploads/d1/upload0";
  const std::string unused = std::string(kStateDir) + "/uploads/d2/upload1";
  veldtest::WriteFile(used, "used");
  veldtest::WriteFile(unused, "not used");
  VELD::RequestContext context;
  context.uploadedFiles = {used, unused};
  Json::Value params(Json::objectValue);
  params["use"] = used;
  VELD::APIRequest request(params, context);
  VELD::APIResponse response;
  VELD::APIRunner::Run(ForkingHandler, &request, &response);
  // Only the caller gets here.
  veldtest::WriteFile(kAfterCall, std::to_string(getpid()) + "\n");
  ASSERT_TRUE(response.IsSuccess()) << response.ToJson();
  EXPECT_TRUE(request.UploadsTakenOver());
  EXPECT_EQ(request.ClaimedUploads(), std::vector<std::string>{used});
  EXPECT_EQ(WaitFor(kReport, EndsWithNewline), "task ran\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(veldtest::ReadFile(kAfterCall), std::to_string(getpid()) + "\n");
  EXPECT_EQ(VELD::FilesTakenOverByTasks(),
            std::vector<std::string>{std::string(kStateDir) + "/uploads/d1"});
  // A handler that uses no upload hands nothing over.
  VELD::APIRequest plain(Json::Value(Json::objectValue), context);
  VELD::APIRunner::Run(ForkingHandler, &plain, &response);
  EXPECT_FALSE(plain.UploadsTakenOver());
}

// A fork or a record write that fails is reported and leaves no record.
TEST_F(TaskRunnerTest, AFailedStartIsReportedAndLeavesNothing) {
  struct Case {
    const char* name;
    veldos::Call call;
    int err;
  };
  const Case kCases[] = {{"fork failed", veldos::Call::kFork, EAGAIN},
                         {"record write: disk full", veldos::Call::kWrite, ENOSPC},
                         {"record sync: I/O error", veldos::Call::kFsync, EIO}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    veldos::FaultEnv faults;
    faults.Fail(c.call, 1, c.err);
    veldos::ScopedEnv use(&faults);
    bool ran = false;
    EXPECT_EQ(VELD::RunTask(VELD::TaskHandover(), [&] { ran = true; }), -1);
    EXPECT_EQ(errno, c.err);
    EXPECT_FALSE(ran);
    EXPECT_EQ(veldos::EntryNames(std::string(kStateDir) + "/tasks"), std::vector<std::string>());
  }
}

}  // namespace
