#include "sandbox_entry.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness.h"

namespace veldtest {
namespace {

// Set on the way into the sandbox: a program that finds it set and still no
// sandbox around it would otherwise start sandboxes for ever.
constexpr char kEnteredVariable[] = "VELDTEST_ENTERED_SANDBOX";
// The sandbox's own "could not set up the device" status.
constexpr int kNotStarted = 125;

[[noreturn]] void Stop(const char* program, const std::string& why) {
  fprintf(
      stderr,
      "%s: %s; no test runs (tests change /etc, /usr, /var ... and run only inside veld-sandbox)\n",
      program, why.c_str());
  _exit(kNotStarted);
}

std::string SelfPath() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "";
  path[n] = '\0';
  return path;
}

}  // namespace

void EnterSandboxOrStop(const SandboxEntry& entry, int argc, char** argv) {
  if (InsideSandbox()) return;
  const char* program = argc > 0 && argv[0] ? argv[0] : "test";
  if (getenv(kEnteredVariable) != nullptr)
    Stop(program, "started by veld-sandbox, but its marker is missing");
  std::string self = SelfPath();
  if (self.empty()) Stop(program, std::string("cannot read /proc/self/exe: ") + strerror(errno));
  setenv(kEnteredVariable, "1", 1);
  setenv("VELD_BUILD_DIR", entry.buildDir, 0);
  setenv("VELD_SOURCE_DIR", entry.sourceDir, 0);
  std::vector<char*> args;
  for (const char* const* word = entry.command; *word != nullptr; ++word)
    args.push_back(const_cast<char*>(*word));
  args.push_back(const_cast<char*>("--"));
  args.push_back(&self[0]);
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  fflush(nullptr);
  execv(args[0], args.data());
  Stop(program, std::string("cannot start ") + args[0] + ": " + strerror(errno));
}

}  // namespace veldtest
