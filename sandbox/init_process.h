// The sandbox's first process (PID 1 of its PID namespace): starts the
// command, forwards SIGTERM, SIGINT, SIGHUP and SIGQUIT to it, reaps every
// orphan, and returns the command's exit status (128 + signal number when
// it was killed). Returning ends the namespace, which kills what is left.
#ifndef VELD_SANDBOX_INIT_PROCESS_H_
#define VELD_SANDBOX_INIT_PROCESS_H_

#include <string>
#include <vector>

namespace sandbox {

int RunAsInit(const std::vector<std::string>& command);

// The exit status the sandbox reports for a wait status.
int ExitCodeOf(int waitStatus);

// Signals forwarded to the command.
extern const int kForwardedSignals[4];

}  // namespace sandbox

#endif  // VELD_SANDBOX_INIT_PROCESS_H_
