// A measurement run in a forked child process, so that the child's peak
// resident size (VmHWM) is its own: the child's result, a plain struct,
// comes back through a pipe.
#ifndef VELD_BENCH_CHILD_RESULT_H_
#define VELD_BENCH_CHILD_RESULT_H_

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <veld/os/fd.h>

#include <type_traits>

// Runs `work` (which returns a Result, or _exits non-zero on failure) in a
// child and returns what it returned; a failed child ends the benchmark
// with "the `what` child failed".
template <typename Result, typename Work>
Result InChild(const char* what, Work work) {
  static_assert(std::is_trivially_copyable<Result>::value, "the result crosses a pipe");
  int fds[2];
  if (pipe(fds) != 0) exit(1);
  veldos::UniqueFd readEnd(fds[0]);
  veldos::UniqueFd writeEnd(fds[1]);
  pid_t pid = fork();
  if (pid == 0) {
    readEnd.Reset();
    Result result = work();
    _exit(write(writeEnd.Get(), &result, sizeof(result)) == static_cast<ssize_t>(sizeof(result))
              ? 0
              : 1);
  }
  writeEnd.Reset();  // so that a child that dies unwritten reads as the end
  Result result{};
  bool got = pid > 0 &&
             read(readEnd.Get(), &result, sizeof(result)) == static_cast<ssize_t>(sizeof(result));
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0 || !got) {
    fprintf(stderr, "the %s child failed\n", what);
    exit(1);
  }
  return result;
}

#endif  // VELD_BENCH_CHILD_RESULT_H_
