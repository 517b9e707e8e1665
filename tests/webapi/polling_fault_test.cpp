// Polling tasks whose record cannot be written or whose process cannot be
// started: Start fails with its documented error, answers an error, and
// leaves no task directory behind. Faults come through the OS library's seam.
#include <errno.h>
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

TEST(PollingFaultTest, StartFailsWholeAndLeavesNothing) {
  ASSERT_TRUE(veldtest::InsideSandbox());
  struct Case {
    const char* name;
    veldos::Call call;
    int err;
    int pollingError;
  };
  const Case kCases[] = {
      {"record write: disk full", veldos::Call::kWrite, ENOSPC, VELD::POLLING_ERR_STORAGE},
      {"record sync: I/O error", veldos::Call::kFsync, EIO, VELD::POLLING_ERR_STORAGE},
      {"record rename refused", veldos::Call::kRename, EACCES, VELD::POLLING_ERR_STORAGE},
      {"fork failed", veldos::Call::kFork, EAGAIN, VELD::POLLING_ERR_START},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    veldos::FaultEnv faults;
    faults.Fail(c.call, 1, c.err);
    Started started;
    StartWith(&faults, &started);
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
