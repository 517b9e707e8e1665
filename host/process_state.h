// The worker's own working directory and identity (ids, groups, umask),
// noted when it starts and checked after every request. Nothing a handler
// does may change them: background work runs in task processes of its own,
// and the identity switch around a settings write is undone by its scope.
// A worker that finds them changed all the same retires, so that the next
// request never inherits the change.
#ifndef VELD_HOST_PROCESS_STATE_H_
#define VELD_HOST_PROCESS_STATE_H_

namespace veldhost {

void SaveProcessState();
// False (and logged) when the directory or identity differ from the saved
// ones; the worker then ends after the current request and the master
// starts a fresh one.
bool CheckProcessState();
// True after a failed check.
bool ShouldRetire();

}  // namespace veldhost

#endif  // VELD_HOST_PROCESS_STATE_H_
