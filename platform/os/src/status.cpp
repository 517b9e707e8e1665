/*
 * Builds, copies and prints a Status, where a null failure_ means success and a held Failure gives
 * errno, sentence and subject. Each failed Status owns its Failure, so copies are deep and About
 * can change one without touching another.
 */
#include "veld/os/status.h"

#include <errno.h>
#include <string.h>

namespace veldos {

Status Status::Error(int err, const char* sentence, std::string subject) {
  Status status;
  if (err == 0) err = EIO;  // a failure always carries a cause
  status.failure_.reset(
      new Failure{err, sentence != nullptr ? sentence : "failed", std::move(subject)});
  // Set last, since the allocations above may change errno.
  errno = err;
  return status;
}

Status::Status(const Status& other)
    : failure_(other.Ok() ? nullptr : new Failure(*other.failure_)) {}

Status& Status::operator=(const Status& other) {
  if (this != &other) failure_.reset(other.Ok() ? nullptr : new Failure(*other.failure_));
  return *this;
}

const std::string& Status::Subject() const {
  static const std::string kNone;
  return Ok() ? kNone : failure_->subject;
}

std::string Status::ToString() const {
  if (Ok()) return "ok";
  char text[256] = "";
  // The parts join up as, for instance, "cannot switch to: uid 1000: Operation not permitted".
  std::string out = failure_->sentence;
  if (!failure_->subject.empty()) out += ": " + failure_->subject;
  out += ": ";
  out += strerror_r(failure_->err, text, sizeof(text));
  return out;
}

Status Status::About(std::string subject) const& { return Status(*this).About(std::move(subject)); }

Status Status::About(std::string subject) && {
  if (!Ok()) failure_->subject = std::move(subject);
  return std::move(*this);
}

}  // namespace veldos
