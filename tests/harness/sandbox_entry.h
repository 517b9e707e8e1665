// Every test program built by veld_add_test runs inside veld-sandbox, also
// when a developer starts it by hand (build/bin/x_test --gtest_filter=...):
// a constructor generated beside the program calls EnterSandboxOrStop
// before main, with the sandbox command ctest uses for it. Outside a sandbox
// the program then becomes that command with its own arguments appended;
// if the sandbox cannot be started it stops before any test runs, so no
// fixture ever writes the device onto the machine.
#ifndef VELDTEST_SANDBOX_ENTRY_H_
#define VELDTEST_SANDBOX_ENTRY_H_

namespace veldtest {

struct SandboxEntry {
  // veld-sandbox and its options, up to (not including) "--"; ends with
  // nullptr.
  const char* const* command;
  const char* buildDir;   // VELD_BUILD_DIR when the caller has none
  const char* sourceDir;  // VELD_SOURCE_DIR likewise
};

// Returns only inside a sandbox.
void EnterSandboxOrStop(const SandboxEntry& entry, int argc, char** argv);

}  // namespace veldtest

#endif  // VELDTEST_SANDBOX_ENTRY_H_
