// Fork and spawn with their flags, bounded waits, and injected start
// failures, with real processes.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <veld/os/fault_env.h>
#include <veld/os/fd.h>
#include <veld/os/file_io.h>
#include <veld/os/process.h>

#include <string>

namespace {

// What a forked child saw, reported as one line through a pipe.
std::string ForkAndReport(unsigned flags, int probeFd, pid_t* childPid) {
  int fds[2];
  // Both ends are close-on-exec, so no program started from this process inherits them.
  if (pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  veldos::UniqueFd readEnd(fds[0]);
  veldos::UniqueFd writeEnd(fds[1]);
  // Read before forking, so the child can compare its own parent with it.
  pid_t parent = getpid();
  // The write end is on the list of descriptors to keep. Otherwise kForkCloseFds would close it in
  // the child and the report would be lost.
  veldos::Result<pid_t> forked = veldos::Fork(flags, {writeEnd.Get()});
  if (!forked.Ok()) return "fork failed";
  const pid_t pid = forked.value();
  if (pid == 0) {
    // signal() returns the previous handler, which is how the inherited SIGPIPE setting is read.
    // Setting the default as a side effect touches only this child, which is about to exit.
    std::string line = "reparented=" + std::to_string(getppid() != parent) +
                       " session_leader=" + std::to_string(getsid(0) == getpid()) +
                       " group_leader=" + std::to_string(getpgid(0) == getpid()) +
                       " probe_open=" + std::to_string(fcntl(probeFd, F_GETFD) >= 0) +
                       " sigpipe_default=" + std::to_string(signal(SIGPIPE, SIG_DFL) == SIG_DFL);
    // _exit keeps the child from returning into the test loop, and from running exit handlers or
    // flushing buffers copied from the parent.
    _exit(veldos::WriteAll(writeEnd.Get(), line).Ok() ? 0 : 1);
  }
  // The parent's copy must be closed before reading: a pipe reports its end only when no write end
  // is open anywhere.
  writeEnd.Reset();
  *childPid = pid;
  std::string line;
  if (!veldos::ReadAll(readEnd.Get(), &line, 4096).Ok()) return "read failed";
  // A detached process is not a child of this one, so it cannot be waited for here.
  if (!(flags & veldos::kForkDetach)) veldos::Reap(pid);
  return line;
}

TEST(ForkTest, FlagsShapeTheChild) {
  struct Case {
    const char* name;
    unsigned flags;
    const char* seen;
  };
  // A new session also starts a new process group, so that case reports leadership of both. The
  // second case asks for a group alone and leads only that.
  const Case kCases[] = {
      {"plain", 0, "reparented=0 session_leader=0 group_leader=0 probe_open=1 sigpipe_default=0"},
      {"own group, fresh signals, closed descriptors",
       veldos::kForkNewGroup | veldos::kForkResetSignals | veldos::kForkCloseFds,
       "reparented=0 session_leader=0 group_leader=1 probe_open=0 sigpipe_default=1"},
      {"own session", veldos::kForkNewSession,
       "reparented=0 session_leader=1 group_leader=1 probe_open=1 sigpipe_default=0"},
      // Detached: the session belongs to the exited intermediate process.
      {"detached background", veldos::kForkDetach | veldos::kForkNewSession | veldos::kForkCloseFds,
       "reparented=1 session_leader=0 group_leader=0 probe_open=0 sigpipe_default=0"},
  };
  // Ignored in the parent, so that a child showing the default can have got it only from
  // kForkResetSignals. The default is put back after the loop for the tests that follow.
  signal(SIGPIPE, SIG_IGN);
  veldos::UniqueFd probe(open("/dev/null", O_RDONLY));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    pid_t pid = 0;
    EXPECT_EQ(ForkAndReport(c.flags, probe.Get(), &pid), c.seen);
    EXPECT_GT(pid, 0);
  }
  signal(SIGPIPE, SIG_DFL);
}

TEST(ForkTest, InjectedForkFailure) {
  veldos::FaultEnv faults;
  // Both forks in the loop must fail. The spawn test below leaves out the last argument, and there
  // the second call succeeds.
  faults.Fail(veldos::Call::kFork, 1, EAGAIN, true);
  veldos::ScopedEnv use(&faults);
  // The braces turn the flag into an unsigned, as the list needs elements of one type.
  for (unsigned flags : {0u, unsigned{veldos::kForkDetach}}) {
    veldos::Result<pid_t> forked = veldos::Fork(flags);
    EXPECT_EQ(forked.status().Errno(), EAGAIN) << flags;
    EXPECT_STREQ(forked.status().Sentence(), "cannot fork") << flags;
  }
}

TEST(SpawnTest, OutcomesAndTimeLimit) {
  // Opened without O_CLOEXEC: with it, exec would close the descriptor and the "descriptors kept"
  // case could not pass.
  veldos::UniqueFd probe(open("/dev/null", O_RDONLY));
  // The shell looks for the descriptor among its own: test exits with 0 if it is open and 1 if it
  // is closed.
  const std::string probeTest = "test -e /proc/self/fd/" + std::to_string(probe.Get());
  struct Case {
    const char* name;
    const char* script;
    unsigned flags;
    int seconds;
    veldos::ExitOutcome::Kind kind;
    int status;
  };
  // The status is an exit code for kExited and a signal number for the other two kinds. In the
  // time limit case the shell waits on a background sleep, so there are two processes in the
  // group.
  const Case kCases[] = {
      {"exit 0", "exit 0", veldos::kSpawnNewGroup, 10, veldos::ExitOutcome::kExited, 0},
      {"exit 3", "exit 3", veldos::kSpawnNewGroup, 10, veldos::ExitOutcome::kExited, 3},
      {"killed", "kill -TERM $$", veldos::kSpawnNewGroup, 10, veldos::ExitOutcome::kSignaled,
       SIGTERM},
      {"time limit kills the group", "sleep 30 & wait", veldos::kSpawnNewGroup, 0,
       veldos::ExitOutcome::kTimedOut, SIGKILL},
      {"descriptors closed", probeTest.c_str(), veldos::kSpawnCloseFds, 10,
       veldos::ExitOutcome::kExited, 1},
      {"descriptors kept", probeTest.c_str(), 0, 10, veldos::ExitOutcome::kExited, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const char* argv[] = {"/bin/sh", "-c", c.script, nullptr};
    veldos::SpawnOptions options;
    options.flags = c.flags;
    // Zero seconds stands for a deadline 200 ms away, which keeps the time limit case short; the
    // others get 10 seconds.
    long long deadline = c.seconds == 0 ? veldos::NowMs() + 200 : veldos::DeadlineAfter(c.seconds);
    veldos::Result<pid_t> started = veldos::Spawn("/bin/sh", argv, options);
    ASSERT_TRUE(started.Ok()) << started.status().ToString();
    const pid_t pid = started.value();
    ASSERT_GT(pid, 0);
    veldos::ExitOutcome outcome = veldos::WaitUntil(pid, deadline);
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(outcome.status, c.status);
  }
}

TEST(SpawnTest, StartFailuresCarryTheirErrno) {
  const char* argv[] = {"/nonexistent/program", nullptr};
  // A missing program is reported by Spawn itself, so there is no child to wait for.
  veldos::Result<pid_t> missing = veldos::Spawn(argv[0], argv, veldos::SpawnOptions());
  EXPECT_EQ(missing.status().Errno(), ENOENT);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(missing.status().Subject(), "/nonexistent/program");
  EXPECT_EQ(missing.status().ToString(),
            "cannot start the program: /nonexistent/program: No such file or directory");

  veldos::FaultEnv faults;
  faults.Fail(veldos::Call::kSpawn, 1, EAGAIN);
  veldos::ScopedEnv use(&faults);
  const char* sh[] = {"/bin/true", nullptr};
  EXPECT_EQ(veldos::Spawn(sh[0], sh, veldos::SpawnOptions()).status().Errno(), EAGAIN);
  veldos::Result<pid_t> started = veldos::Spawn(sh[0], sh, veldos::SpawnOptions());
  ASSERT_TRUE(started.Ok()) << "only the chosen call fails";
  // The deadline of -1 does not count as a time already past; the wait lasts until the program
  // exits.
  EXPECT_TRUE(veldos::WaitUntil(started.value(), -1).Success());
}

}  // namespace
