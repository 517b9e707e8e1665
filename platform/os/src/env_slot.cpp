// The one slot holding the current Env.
//
// Each shared library (and program) that links the OS library carries a
// copy of this function. It has default visibility and is exported, so the
// dynamic linker binds every call to the first copy it finds and the whole
// process shares one slot: a test that installs an Env reaches the copies
// inside libveldsys and libveldwebapi as well. It lives in a unit of its
// own so that no caller in the same unit binds to it directly.
#include "veld/os/env.h"

extern "C" __attribute__((visibility("default"))) veldos::Env** veldos_env_slot() {
  static veldos::Env system;
  static veldos::Env* current = &system;
  return &current;
}
