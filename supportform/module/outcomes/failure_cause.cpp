/*
 * Keeps one failure cause per thread. CauseScope opens and clears the slot, NoteCause fills it and
 * Cause reads it, so a cause noted on a thread other than the scope's does not reach it.
 */
#include "module/outcomes/failure_cause.h"

namespace supportform::outcomes {
namespace {

struct CauseSlot {
  bool open = false;
  Json::Value cause;
};

CauseSlot& Slot() {
  thread_local CauseSlot slot;
  return slot;
}

}  // namespace

CauseScope::CauseScope() {
  Slot().open = true;
  Slot().cause = Json::Value();
}

CauseScope::~CauseScope() {
  Slot().open = false;
  Slot().cause = Json::Value();
}

Json::Value CauseScope::Cause() const {
  if (Slot().cause.isObject()) return Slot().cause;
  Json::Value unknown(Json::objectValue);
  unknown["kind"] = "internal";
  return unknown;
}

void NoteCause(const char* kind, const Json::Value& details) {
  CauseSlot& slot = Slot();
  // An object in the slot marks a cause as already noted.
  if (!slot.open || slot.cause.isObject()) return;
  Json::Value cause = details.isObject() ? details : Json::Value(Json::objectValue);
  // Set after the copy, so `kind` wins over a "kind" in `details`.
  cause["kind"] = kind;
  slot.cause = cause;
}

}  // namespace supportform::outcomes
