// The expiry tasks in the scheduler store, for the bundle tests.
#ifndef BUNDLES_EXPIRY_TASKS_H_
#define BUNDLES_EXPIRY_TASKS_H_

#include <gtest/gtest.h>
#include <veld/scheduler.h>

#include <string>
#include <vector>

#include "bundle_names.h"

namespace bundlestest {

// The commands of the stored expiry tasks, in store order.
inline std::vector<std::string> ExpiryTaskCommands() {
  veldsched::TaskList list;
  std::vector<std::string> commands;
  EXPECT_EQ(0, VELDSchedTaskListGet(list.Address(), nullptr));
  for (VELD_SCHED_TASK* t = list.Head(); t != nullptr; t = VELDSchedTaskNext(t)) {
    if (std::string(t->szApp) == supportbundles::kExpiryTaskApp) commands.push_back(t->szCommand);
  }
  return commands;
}

// When the stored expiry tasks are due (VELDSchedTaskDueTime), in id order.
inline std::vector<time_t> ExpiryTaskDueTimes() {
  veldsched::TaskList list;
  std::vector<time_t> due;
  EXPECT_EQ(0, VELDSchedTaskListGet(list.Address(), nullptr));
  for (VELD_SCHED_TASK* t = list.Head(); t != nullptr; t = VELDSchedTaskNext(t)) {
    if (std::string(t->szApp) == supportbundles::kExpiryTaskApp)
      due.push_back(VELDSchedTaskDueTime(t));
  }
  return due;
}

}  // namespace bundlestest

#endif  // BUNDLES_EXPIRY_TASKS_H_
