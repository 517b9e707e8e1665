// Polling tasks whose record cannot be written or whose process cannot be
// started: Start fails with its documented error, answers an error, and
// leaves no task directory behind. Faults come through the OS library's seam.
#include <errno.h>
#include <unistd.h>
#include <veld/os/fault_env.h>
#include <veld/os/fd.h>

#include <string>
#include <vector>

#include "harness.h"

namespace {

const char kStateDir[] = "/run/webapi-polling-fault-test";

void NoTask(VELD::APIRequest*, VELD::APIResponse* response, void*) {
  response->SetSuccess(Json::Value(Json::objectValue));
}

std::vector<std::string> TaskDirs() {
  return veldos::EntryNames(std::string(kStateDir) + "/tasks");
}

// Starts a task in a fresh state directory with `faults` in place; the
// result of Start, the polling error and the answer.
struct Started {
  int rc;
  int pollingError;
  VELD::APIResponse response;
};
void StartWith(veldos::FaultEnv* faults, Started* started) {
  veldtest::RemoveAll(kStateDir);
  VELD::SetStateDir(kStateDir);
  VELD::APIRequest request;
  VELD::APIPolling polling(&request);
  polling.SetGroupAttr("admin");
  veldos::ScopedEnv use(faults);
  started->rc = polling.Start(&started->response, NoTask, nullptr);
  started->pollingError = polling.GetError();
}

// True when a logged line matches `pattern` whole; "ID" in it stands for the
// task id, the same wherever it appears.
bool LoggedLike(const std::string& pattern) {
  std::string expression = veldtest::RegexReplace(pattern, R"([.()])", "\\$&");
  size_t at = expression.find("ID");
  if (at != std::string::npos) expression.replace(at, 2, "([A-Za-z0-9_.-]+)");
  while ((at = expression.find("ID")) != std::string::npos) expression.replace(at, 2, "\\1");
  for (const std::string& text : veldtest::Syslog().Texts()) {
    if (veldtest::RegexMatch(text, expression)) return true;
  }
  return false;
}

// Log lines come through a socket: a short wait for one.
bool WaitLoggedLike(const std::string& pattern) {
  for (int waitedMs = 0; !LoggedLike(pattern); waitedMs += 10) {
    if (waitedMs >= 2000) return false;
    usleep(10000);
  }
  return true;
}

TEST(PollingFaultTest, StartFailsWholeAndLeavesNothing) {
  ASSERT_TRUE(veldtest::InsideSandbox());
  struct Case {
    const char* name;
    veldos::Call call;
    int err;
    int pollingError;
    // What the framework logs: what failed, on which file, and why.
    const char* logged;
  };
  const Case kCases[] = {
      {"record write: disk full", veldos::Call::kWrite, ENOSPC, VELD::POLLING_ERR_STORAGE,
       "webapi: cannot store the record of task ID: cannot write: "
       "/run/webapi-polling-fault-test/tasks/ID/record.json: No space left on device"},
      {"record sync: I/O error", veldos::Call::kFsync, EIO, VELD::POLLING_ERR_STORAGE,
       "webapi: cannot store the record of task ID: cannot sync: "
       "/run/webapi-polling-fault-test/tasks/ID/record.json: Input/output error"},
      {"record rename refused", veldos::Call::kRename, EACCES, VELD::POLLING_ERR_STORAGE,
       "webapi: cannot store the record of task ID: cannot put the new file in place: "
       "/run/webapi-polling-fault-test/tasks/ID/record.json: Permission denied"},
      {"fork failed", veldos::Call::kFork, EAGAIN, VELD::POLLING_ERR_START,
       "webapi: cannot start task ID: cannot fork: Resource temporarily unavailable"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    veldos::FaultEnv faults;
    faults.Fail(c.call, 1, c.err);
    Started started;
    veldtest::Syslog().Clear();
    StartWith(&faults, &started);
    EXPECT_TRUE(WaitLoggedLike(c.logged)) << veldtest::Syslog().Dump();
    EXPECT_EQ(started.rc, -1);
    EXPECT_EQ(started.pollingError, c.pollingError);
    EXPECT_FALSE(started.response.IsSuccess());
    EXPECT_EQ(started.response.GetErrorCode(), VELD::WEBAPI_ERR_UNKNOWN);
    EXPECT_EQ(TaskDirs(), std::vector<std::string>());
  }
}

TEST(PollingFaultTest, RecordsAreWrittenDurably) {
  veldos::FaultEnv faults;
  Started started;
  StartWith(&faults, &started);
  ASSERT_EQ(started.rc, 0);
  // The first record: its file, then its directory.
  EXPECT_GE(faults.Count(veldos::Call::kFsync), 2);
}

}  // namespace
