// Runs a piece of a test in a forked child, for tests that change the
// process's ids: the child reports a text through a pipe and exits; gtest
// assertions stay in the parent.
#ifndef VELDTEST_CHILD_PROCESS_H_
#define VELDTEST_CHILD_PROCESS_H_

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <functional>
#include <string>

namespace veldtest {

// The text `body` returns, or "child failed: ..." when it threw or died.
inline std::string InChild(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "child failed: pipe";
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return "child failed: fork";
  }
  if (pid == 0) {
    close(fds[0]);
    std::string report;
    try {
      report = body();
    } catch (const std::exception& e) {
      report = std::string("child failed: exception ") + e.what();
    } catch (...) {
      report = "child failed: exception";
    }
    size_t done = 0;
    while (done < report.size()) {
      ssize_t n = write(fds[1], report.data() + done, report.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string report;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "child failed: status " + std::to_string(status) + " after \"" + report + "\"";
  }
  return report;
}

// "euid/egid" of the calling process.
inline std::string EffectiveIds() {
  return std::to_string(geteuid()) + "/" + std::to_string(getegid());
}

}  // namespace veldtest

#endif  // VELDTEST_CHILD_PROCESS_H_
