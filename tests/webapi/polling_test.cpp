// Polling tasks: each runs in a process of its own; its record is read by
// Status from any process, ended by Stop, and marked failed when the task
// process dies.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "harness.h"

namespace {

// Starts tasks through APIPolling and follows them from outside, by the records that Status reads
// from the state directory. A task function publishes by answering, and WaitState polls until the
// record reaches running, ended, failed or stopped. Test and task share no memory once the task
// runs, so they meet through files: the go file lets a waiting task finish, and a pid file tells
// the test which processes to watch. The fixture removes old records and the go file before each
// test.
const char kStateDir[] = "/run/webapi-polling-test";
const char kGoFile[] = "/tmp/polling-go";

Json::Value Data(std::initializer_list<std::pair<const char*, Json::Value>> members) {
  Json::Value data(Json::objectValue);
  for (const auto& m : members) data[m.first] = m.second;
  return data;
}

// Answers running, waits for the test's go file, then answers finished with
// what the task process sees of itself.
void TwoStepTask(VELD::APIRequest* request, VELD::APIResponse* response, void* data) {
  response->SetSuccess(Data({{"finished", false}}));
  while (access(kGoFile, F_OK) != 0) usleep(10000);
  // The pointer leads to a variable of the starting process; the task reads its own copy of that
  // memory. Only the number survives, and the fcntl below tells whether the descriptor behind it
  // is still open.
  int fd = *static_cast<int*>(data);
  char cwd[4096] = "";
  if (getcwd(cwd, sizeof(cwd)) == nullptr) cwd[0] = '\0';
  response->SetSuccess(Data({{"finished", true},
                             {"pid", getpid()},
                             {"id", VELD::APIPolling::CurrentTaskId()},
                             {"inherited_fd_open", fcntl(fd, F_GETFD) != -1},
                             {"param", request->GetParam("p", "absent")},
                             {"cwd", cwd}}));
}

void FailingTask(VELD::APIRequest*, VELD::APIResponse* response, void*) {
  response->SetSuccess(Data({{"finished", false}}));
  response->SetError(4700);
}
void SilentTask(VELD::APIRequest*, VELD::APIResponse*, void*) {}
// The record already holds a success answer when the process dies. SIGKILL cannot be caught, so
// another process has to notice the death and turn the record into a failure.
void CrashingTask(VELD::APIRequest*, VELD::APIResponse* response, void*) {
  response->SetSuccess(Data({{"finished", false}}));
  kill(getpid(), SIGKILL);
}
void ThrowingTask(VELD::APIRequest*, VELD::APIResponse*, void*) { throw std::runtime_error("x"); }

// The parent gets the child's pid, or -1 when fork fails. A child with a process group of its own
// is not reached by a signal to the task's group, which makes it the harder case for Stop. If
// execl fails, _exit keeps the child from going on with the task's code.
pid_t StartSleeper(bool ownGroup) {
  pid_t child = fork();
  if (child == 0) {
    if (ownGroup) setpgid(0, 0);  // as the program runner starts programs
    execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    _exit(127);
  }
  return child;
}

// Starts two sleeping children, one in the task's process group and one in
// a group of its own, records the three pids, then waits forever.
void HangingTask(VELD::APIRequest*, VELD::APIResponse* response, void*) {
  pid_t child = StartSleeper(false);
  pid_t grouped = StartSleeper(true);
  // The pids are written before the answer, because the test reads this file as soon as the record
  // says running.
  veldtest::WriteFile("/tmp/hanging-pids", std::to_string(getpid()) + " " + std::to_string(child) +
                                               " " + std::to_string(grouped));
  response->SetSuccess(Data({{"finished", false}}));
  // pause returns after a handled signal, so the loop is needed to wait forever.
  for (;;) pause();
}

// Publishes progress from the task and from a second thread, then waits
// for the go file.
void ProgressTask(VELD::APIRequest*, VELD::APIResponse* response, void*) {
  response->SetProgress(Data({{"step", "first"}}));
  response->SetSuccess(Data({{"finished", false}}));
  // Joining at once fixes the order: the second progress comes after the first and before the wait
  // for the go file.
  std::thread([response] {
    response->SetProgress(Data({{"step", "second"}, {"done", 2}}));
  }).join();
  while (access(kGoFile, F_OK) != 0) usleep(10000);
  response->SetSuccess(Data({{"finished", true}}));
}

bool Alive(pid_t pid) {
  // A killed process that is nobody's child here may linger as a zombie of
  // the sandbox's init for a moment; /proc/PID/stat tells.
  std::string stat = veldtest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The program name stands in parentheses and may itself contain blanks or parentheses, so the
  // search is for the last one. In "42 (sleep) S 1" it is at index 9 and the state letter two
  // further on, at 11. An empty read means the process is gone.
  size_t close = stat.rfind(')');
  return !stat.empty() && close != std::string::npos && stat.compare(close + 2, 1, "Z") != 0;
}

class PollingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(veldtest::InsideSandbox());
    veldtest::RemoveAll(kStateDir);
    // A go file left by an earlier test would let waiting tasks finish at once.
    veldtest::RemoveAll(kGoFile);
    VELD::SetStateDir(kStateDir);
  }

  // Returns the new task's id, which begins with "testtask_". The request and response end with
  // this function while the task runs on in its own process. By default the parameters are kept
  // out of the stored record.
  std::string Start(VELD::PollingTaskFunc fn, void* data = nullptr,
                    const Json::Value& params = Json::Value(Json::objectValue),
                    bool removeParam = true) {
    VELD::APIRequest request(params, VELD::RequestContext());
    VELD::APIPolling polling;
    polling.SetRequest(&request);
    polling.SetGroupAttr("admin");
    polling.SetRemoveParam(removeParam);
    polling.SetPrefixAttr("testtask");
    VELD::APIResponse response;
    EXPECT_EQ(0, polling.Start(&response, fn, data));
    EXPECT_TRUE(response.IsSuccess()) << response.ToJson().toStyledString();
    return response.GetData()["task_id"].asString();
  }

  // Polls Status until the record's state is `state` (10 s at most).
  static Json::Value WaitState(const std::string& id, const std::string& state) {
    VELD::APIRequest request;
    VELD::APIPolling polling(&request);
    Json::Value record;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      // A failed Status is simply tried again until the deadline. A state that passes between two
      // reads can be missed, so callers wait for states that last.
      if (polling.Status(id, record) && record["state"].asString() == state) return record;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // On a timeout the test is marked failed but goes on with the last record read, which shows
    // where the task got stuck.
    ADD_FAILURE() << id << " never reached " << state << ": " << record.toStyledString();
    return record;
  }
};

TEST_F(PollingTest, TaskRunsApartAndItsRecordFollowsItsAnswers) {
  int inherited = open("/dev/null", O_RDONLY);  // no O_CLOEXEC: a fork would keep it
  Json::Value params = veldtest::ParseJson(R"({"p": "secret-param"})");
  std::string id = Start(TwoStepTask, &inherited, params);
  EXPECT_EQ(0u, id.find("testtask_")) << id;
  // The prefix and its underscore take 9 characters, followed by 32 that tell tasks apart.
  EXPECT_EQ(9u + 32u, id.size()) << id;

  Json::Value running = WaitState(id, "running");
  EXPECT_TRUE(running["success"].asBool());
  EXPECT_EQ(Data({{"finished", false}}), running["data"]);
  // The raw file is checked as well as the answers, since Status could leave out something that
  // was stored.
  std::string stored = veldtest::ReadFile(std::string(kStateDir) + "/tasks/" + id + "/record.json");
  EXPECT_EQ(std::string::npos, stored.find("secret-param")) << "parameters not stored";

  veldtest::WriteFile(kGoFile, "");
  Json::Value done = WaitState(id, "ended");
  EXPECT_TRUE(done["data"]["finished"].asBool());
  EXPECT_NE(getpid(), done["data"]["pid"].asInt()) << "own process";
  EXPECT_EQ(id, done["data"]["id"].asString()) << "the task knows its id";
  EXPECT_EQ("", VELD::APIPolling::CurrentTaskId()) << "the caller runs no task";
  EXPECT_FALSE(done["data"]["inherited_fd_open"].asBool()) << "caller's descriptors closed";
  EXPECT_EQ("secret-param", done["data"]["param"].asString()) << "task still gets params";
  close(inherited);
}

TEST_F(PollingTest, EndingsWithoutSuccess) {
  struct Case {
    const char* name;
    VELD::PollingTaskFunc fn;
    int code;
  } cases[] = {
      {"error answer", FailingTask, 4700},
      {"no answer", SilentTask, 100},
      {"killed after answering", CrashingTask, 100},
      {"exception", ThrowingTask, 100},
  };
  for (const Case& c : cases) {
    std::string id = Start(c.fn);
    // An error answer is still a proper end, so it gives "ended" with the task's own code. A task
    // that dies, throws or never answers gives "failed" with code 100, even if it had answered
    // success before.
    Json::Value record = WaitState(id, c.code == 4700 ? "ended" : "failed");
    EXPECT_FALSE(record["success"].asBool()) << c.name;
    EXPECT_EQ(c.code, record["error"]["code"].asInt()) << c.name;
  }
}

TEST_F(PollingTest, StopKillsEverythingTheTaskStarted) {
  std::string id = Start(HangingTask);
  WaitState(id, "running");
  std::string pids = veldtest::ReadFile("/tmp/hanging-pids");
  pid_t task = 0, child = 0, grouped = 0;
  ASSERT_EQ(3, sscanf(pids.c_str(), "%d %d %d", &task, &child, &grouped)) << pids;
  // All three must be alive first, or finding them dead later would prove nothing.
  EXPECT_TRUE(Alive(task) && Alive(child) && Alive(grouped));

  VELD::APIRequest request;
  VELD::APIPolling polling(&request);
  // With false the task is ended but its record stays readable; the later call with true removes
  // the record too.
  EXPECT_EQ(0, polling.Stop(id, false));
  Json::Value record = WaitState(id, "stopped");
  // Processes need a moment to die after the signal, so this waits up to 200 times 10 ms, or 2
  // seconds.
  for (int i = 0; i < 200 && (Alive(task) || Alive(child) || Alive(grouped)); ++i) usleep(10000);
  EXPECT_FALSE(Alive(task)) << "task";
  EXPECT_FALSE(Alive(child)) << "the task's own child";
  EXPECT_FALSE(Alive(grouped)) << "a child in a process group of its own";
  usleep(100000);  // the supervisor must leave a stopped record as it is
  EXPECT_EQ("stopped", WaitState(id, "stopped")["state"].asString());

  EXPECT_EQ(0, polling.Stop(id, true));
  Json::Value gone;
  EXPECT_FALSE(polling.Status(id, gone));
  EXPECT_EQ(VELD::POLLING_ERR_NOT_FOUND, polling.GetError());
}

TEST_F(PollingTest, RemoveAttrDropsAFinishedRecordOnceRead) {
  VELD::APIRequest request;
  VELD::APIPolling polling;
  polling.SetRequest(&request);
  polling.SetRemoveAttr(true);
  VELD::APIResponse response;
  ASSERT_EQ(0, polling.Start(&response, FailingTask, nullptr));
  std::string id = response.GetData()["task_id"].asString();
  // Reads of the running task leave the record in place; the read that returns "ended" removes it.
  // WaitState uses an APIPolling object of its own without this setting, so the wish must be kept
  // with the task.
  Json::Value record = WaitState(id, "ended");
  EXPECT_FALSE(polling.Status(id, record)) << "read once, then gone";
}

TEST_F(PollingTest, StatusRefusesBadIdsAndForeignGroups) {
  std::string id = Start(FailingTask);
  WaitState(id, "ended");
  veldtest::WriteFile("/run/record.json", R"({"state": "ended", "group": "admin"})");
  // Ids with path parts, an empty id and one of 200 characters are refused for their form. The
  // last one is well formed but names no task, so it gets a different error. Stop must refuse the
  // same ids.
  struct Case {
    std::string id;
    int error;
  } cases[] = {
      {"../../record.json", VELD::POLLING_ERR_BAD_ID},
      {"..", VELD::POLLING_ERR_BAD_ID},
      {"", VELD::POLLING_ERR_BAD_ID},
      {"a/b", VELD::POLLING_ERR_BAD_ID},
      {std::string(200, 'a'), VELD::POLLING_ERR_BAD_ID},
      {"testtask_0123", VELD::POLLING_ERR_NOT_FOUND},
  };
  VELD::APIRequest request;
  VELD::APIPolling polling(&request);
  for (const Case& c : cases) {
    Json::Value record;
    EXPECT_FALSE(polling.Status(c.id, record)) << c.id;
    EXPECT_EQ(c.error, polling.GetError()) << c.id;
    EXPECT_EQ(-1, polling.Stop(c.id, true)) << c.id;
  }

  // The task's group is admin and this user is only in users. The error is forbidden rather than
  // not found, and even Stop with removal must leave the record for its own group.
  VELD::RequestContext outsider;
  outsider.user = "guest";
  outsider.groups = {"users"};
  VELD::APIRequest foreign(Json::Value(), outsider);
  VELD::APIPolling theirs(&foreign);
  Json::Value record;
  EXPECT_FALSE(theirs.Status(id, record));
  EXPECT_EQ(VELD::POLLING_ERR_FORBIDDEN, theirs.GetError());
  EXPECT_EQ(-1, theirs.Stop(id, true));
  EXPECT_TRUE(polling.Status(id, record)) << "a foreign Stop removes nothing";
}

TEST_F(PollingTest, ProgressIsTheLatestPublished) {
  VELD::APIResponse plain;
  plain.SetProgress(Data({{"step", "ignored"}}));  // no task: nothing happens
  EXPECT_FALSE(plain.IsAnswered());

  std::string id = Start(ProgressTask);
  Json::Value record;
  VELD::APIRequest request;
  VELD::APIPolling polling(&request);
  // The record can say running before the second progress arrives, so one WaitState is not enough;
  // up to 1000 rounds give it about 10 seconds.
  for (int i = 0; i < 1000; ++i) {
    record = WaitState(id, "running");
    if (record["progress"]["step"] == "second") break;
    usleep(10000);
  }
  // Comparing the whole object shows that a new progress replaces the old one.
  EXPECT_EQ(Data({{"step", "second"}, {"done", 2}}), record["progress"]) << record;
  EXPECT_EQ("admin", record["user"].asString());
  EXPECT_NEAR(static_cast<double>(time(nullptr)), record["started"].asDouble(), 60);
  veldtest::WriteFile(kGoFile, "");
  record = WaitState(id, "ended");
  EXPECT_EQ("second", record["progress"]["step"].asString()) << "kept after the end";
}

TEST_F(PollingTest, ListAndRemovalOfEndedRecords) {
  std::string running = Start(TwoStepTask, nullptr);
  std::string ended = Start(FailingTask);
  WaitState(running, "running");
  WaitState(ended, "ended");
  VELD::APIRequest other;
  VELD::APIPolling otherPrefix;
  otherPrefix.SetRequest(&other);
  // This prefix begins with "testtask" too, so the list below shows that a prefix is matched whole
  // and not as leading text.
  otherPrefix.SetPrefixAttr("testtaskother");
  VELD::APIResponse response;
  ASSERT_EQ(0, otherPrefix.Start(&response, FailingTask, nullptr));
  WaitState(response.GetData()["task_id"].asString(), "ended");

  VELD::APIRequest request;
  VELD::APIPolling polling(&request);
  EXPECT_EQ((std::vector<std::string>{running, ended}), polling.List("testtask"));
  VELD::RequestContext outsider;
  outsider.groups = {"users"};
  VELD::APIRequest foreign(Json::Value(), outsider);
  VELD::APIPolling theirs(&foreign);
  EXPECT_TRUE(theirs.List("testtask").empty()) << "another group sees none";

  // The limit is compared with the end time: a minute ago spares both ended records, a minute
  // ahead takes them. The running task has no end yet and stays either way.
  EXPECT_EQ(0, VELD::APIPolling::RemoveEndedBefore(time(nullptr) - 60)) << "ended just now";
  EXPECT_EQ(2, VELD::APIPolling::RemoveEndedBefore(time(nullptr) + 60)) << "both prefixes";
  EXPECT_EQ((std::vector<std::string>{running}), polling.List("testtask")) << "running stays";
  EXPECT_TRUE(polling.List("testtaskother").empty());
  veldtest::WriteFile(kGoFile, "");
}

TEST_F(PollingTest, StartWithoutFunctionAnswersAnError) {
  VELD::APIPolling polling;
  VELD::APIResponse response;
  // Without a function no task starts, and the caller learns it three ways: the return value, the
  // response and GetError.
  EXPECT_EQ(-1, polling.Start(&response, nullptr, nullptr));
  EXPECT_EQ(VELD::WEBAPI_ERR_UNKNOWN, response.GetErrorCode());
  EXPECT_EQ(VELD::POLLING_ERR_START, polling.GetError());
}

}  // namespace
