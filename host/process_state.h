// The worker's own working directory and identity (ids, groups, umask),
// saved when it starts and put back after every request: handlers change
// them (identity switches, archive runs), and the next request must not
// inherit that.
#ifndef VELD_HOST_PROCESS_STATE_H_
#define VELD_HOST_PROCESS_STATE_H_

#include <sys/types.h>

namespace veldhost {

void SaveProcessState();
// False when the state could not be restored; the worker then ends after
// the current request and the master starts a fresh one.
bool RestoreProcessState();
// True after a failed restore.
bool ShouldRetire();

}  // namespace veldhost

#endif  // VELD_HOST_PROCESS_STATE_H_
