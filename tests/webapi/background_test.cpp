// RunInBackground: the work runs in a detached process that holds none of
// the caller's descriptors and ends itself, whether the work returns or
// throws; the caller goes on at once, and nothing after the call runs twice.
#include <errno.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <veld/os/fault_env.h>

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

TEST(BackgroundTest, WorkRunsDetachedAndEndsItself) {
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
    int rc = VELD::RunInBackground([&] {
      std::string line = "parent_is_caller=" + std::to_string(getppid() == caller) +
                         " own_session=" + std::to_string(getsid(0) != getsid(caller)) +
                         " inherited_open=" + std::to_string(fcntl(inherited, F_GETFD) != -1) +
                         " stdout_null=" + std::to_string(isatty(STDOUT_FILENO) == 0) + "\n";
      veldtest::WriteFile(kReport, line);
      if (c.throws) throw std::runtime_error("thrown by the work");
    });
    // Only the caller gets here.
    veldtest::WriteFile(kAfterCall, std::to_string(getpid()) + "\n");
    EXPECT_GT(rc, 0);
    EXPECT_EQ(WaitFor(kReport,
                      [](const std::string& text) { return !text.empty() && text.back() == '\n'; }),
              "parent_is_caller=0 own_session=1 inherited_open=0 stdout_null=1\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(veldtest::ReadFile(kAfterCall), std::to_string(caller) + "\n");
    // Not our child: nothing to reap.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
  close(inherited);
}

// The host's part: a descriptor it names stays open in the background
// process (its uploads' lock), and its clean-up runs after the work.
TEST(BackgroundTest, TheHostsContextKeepsItsDescriptorAndCleansUpAfter) {
  veldtest::RemoveAll(kReport);
  int lock = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GT(lock, 2);
  VELD::BackgroundContext context;
  context.keepFds.push_back(lock);
  context.onExit = [] { veldtest::WriteFile(kReport, veldtest::ReadFile(kReport) + "clean-up\n"); };
  VELD::SetBackgroundContext(&context);
  int rc = VELD::RunInBackground([lock] {
    veldtest::WriteFile(
        kReport, std::string("lock_open=") + std::to_string(fcntl(lock, F_GETFD) != -1) + "\n");
  });
  VELD::SetBackgroundContext(nullptr);
  close(lock);
  ASSERT_GT(rc, 0);
  const std::string expected = "lock_open=1\nclean-up\n";
  EXPECT_EQ(WaitFor(kReport, [&](const std::string& text) { return text == expected; }), expected);
}

TEST(BackgroundTest, AFailedForkIsReported) {
  veldos::FaultEnv faults;
  faults.Fail(veldos::Call::kFork, 1, EAGAIN);
  veldos::ScopedEnv use(&faults);
  bool ran = false;
  EXPECT_EQ(VELD::RunInBackground([&] { ran = true; }), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_FALSE(ran);
}

}  // namespace
