// The device's limit on bundles built at once (kBuildSlots): every build
// holds a slot while it collects and packs, so that a burst of collects
// cannot fill the bases and cut each other's logs short.
#ifndef SF_BUILD_SLOT_H_
#define SF_BUILD_SLOT_H_

#include "veld/os/fd.h"

namespace supportform::logs {

class BuildSlot {
 public:
  // Takes a free slot now. Busy() when every slot is taken. When the slots
  // cannot be reached at all (logged) the build is neither held up nor
  // refused: the limit protects the bases, it must not stop the feature.
  BuildSlot();
  BuildSlot(const BuildSlot&) = delete;
  BuildSlot& operator=(const BuildSlot&) = delete;

  // Waits while every slot is taken, trying once a second for up to
  // `seconds`; false when they are still taken.
  bool WaitFor(int seconds);
  bool Busy() const { return busy_; }

 private:
  void TryTake();

  veldos::UniqueFd lock_;
  bool busy_ = false;
};

}  // namespace supportform::logs

#endif  // SF_BUILD_SLOT_H_
