// The scheduled task that runs veld-bundle-expire: one one-time task of the
// device scheduler with app name "VELD.Core.SupportForm.Bundle.Expire"
// (kExpiryTaskApp, bundle_names.h), due about an hour ahead.
// `veld-scheduler run-due` removes it when it runs it, and the program
// schedules the next one, so exactly one stays.
#ifndef SUPPORT_BUNDLES_EXPIRY_TASK_H_
#define SUPPORT_BUNDLES_EXPIRY_TASK_H_

#include <time.h>

#include <string>

namespace supportbundles {

constexpr int kExpiryIntervalSeconds = 3600;

// Keeps an existing expiry task as it is; otherwise stores a new one that
// runs "PROGRAM --state STATE_DIR" as this process's user, due
// kExpiryIntervalSeconds after `now`. 0 when one is there afterwards, -1
// (logged) otherwise. Paths with blanks are refused: the scheduler splits
// its command on blanks.
int RegisterExpiryTask(const std::string& program, const std::string& stateDir, time_t now);

// For the module's load: the program is veld-bundle-expire in the bin
// folder beside the module's lib folder (../bin/), the state directory the
// framework's. Does nothing (logged) when the program is not there.
void RegisterExpiryTaskForModule();

}  // namespace supportbundles

#endif  // SUPPORT_BUNDLES_EXPIRY_TASK_H_
