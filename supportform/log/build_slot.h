// The device's limit on bundles built at once (kBuildSlots): every build
// holds a slot while it collects and packs, so that a burst of collects
// cannot fill the bases and cut each other's logs short.
#ifndef SF_BUILD_SLOT_H_
#define SF_BUILD_SLOT_H_

#include "veld/os/fd.h"

namespace supportform::logs {

class BuildSlot {
 public:
  // Takes a free slot now; Held() is false when every slot is taken or the
  // slots cannot be reached (logged).
  BuildSlot();
  BuildSlot(const BuildSlot&) = delete;
  BuildSlot& operator=(const BuildSlot&) = delete;

  // Waits for a free slot, trying once a second for up to `seconds`.
  bool WaitFor(int seconds);
  bool Held() const { return lock_.Valid(); }

 private:
  bool TryTake();

  veldos::UniqueFd lock_;
};

}  // namespace supportform::logs

#endif  // SF_BUILD_SLOT_H_
