// Program start cost of VLIBCExec against its anchor, a bare posix_spawn +
// waitpid of the same program, and against popen(3) (which runs /bin/sh
// first). Both are measured from a small process and again after touching
// MEGABYTES of memory, where a plain fork would grow costly.
// Prints the ratios (goal: VLIBCExec / anchor at most 1.10, flat in memory).
//   exec_bench [ROUNDS] [MEGABYTES]
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <veld/sys.h>

#include <chrono>
#include <vector>

extern char** environ;

namespace {

const char kProgram[] = "/bin/true";

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

template <typename Run>
double PerRunMs(int rounds, Run run) {
  double start = Now();
  for (int i = 0; i < rounds; ++i) {
    if (!run()) {
      fprintf(stderr, "run failed\n");
      exit(1);
    }
  }
  return (Now() - start) * 1000.0 / rounds;
}

bool Anchor() {
  pid_t pid;
  char* argv[] = {const_cast<char*>(kProgram), nullptr};
  if (posix_spawn(&pid, kProgram, nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool Library() { return VLIBCExec(kProgram, nullptr, nullptr, nullptr, nullptr) == 0; }

bool ShellPopen() {
  FILE* fp = popen(kProgram, "r");
  return fp != nullptr && pclose(fp) == 0;
}

void Report(const char* label, int rounds) {
  double anchor = PerRunMs(rounds, Anchor);
  double library = PerRunMs(rounds, Library);
  double shell = PerRunMs(rounds, ShellPopen);
  printf("%-12s anchor %.3f ms  VLIBCExec %.3f ms (ratio %.2f)  popen(3) %.3f ms (ratio %.2f)\n",
         label, anchor, library, library / anchor, shell, shell / anchor);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? atoi(argv[1]) : 300;
  size_t megabytes = argc > 2 ? static_cast<size_t>(atoi(argv[2])) : 512;
  Report("small", rounds);
  std::vector<char> ballast(megabytes << 20);
  memset(ballast.data(), 1, ballast.size());
  char label[32];
  snprintf(label, sizeof(label), "%zu MiB", megabytes);
  Report(label, rounds);
  return 0;
}
