// The one error shape of the platform: a call either succeeds, or says what
// it could not do (a short sentence such as "cannot write"), to what (the
// path or the program it was given) and why (the errno).
//
//   veldos::Status written = veldos::WriteFileAtomic(path, text);
//   if (!written.Ok()) syslog(LOG_ERR, "%s", written.ToString().c_str());
//
// A Status that is ok is one null pointer: returning it costs nothing.
// Making an error Status also sets errno to its number, so a caller that
// logs with %m right after a failed call reads the same number as before.
// The C-style contracts above the platform (the system library's error
// state, the handlers' codes and log lines) are built from a Status at
// their edge; none of them is thrown.
#ifndef VELD_OS_STATUS_H_
#define VELD_OS_STATUS_H_

#include <memory>
#include <string>
#include <utility>

namespace veldos {

class [[nodiscard]] Status {
 public:
  // Ok.
  Status() = default;
  // Failed with `err` (non-zero errno; 0 counts as EIO): `sentence` says what
  // could not be done, `subject` to what. `sentence` must outlive the Status
  // (a string literal).
  static Status Error(int err, const char* sentence, std::string subject);

  Status(const Status& other);
  Status& operator=(const Status& other);
  Status(Status&&) noexcept = default;
  Status& operator=(Status&&) noexcept = default;

  bool Ok() const { return failure_ == nullptr; }
  // 0 when ok.
  int Errno() const { return Ok() ? 0 : failure_->err; }
  // "" when ok.
  const std::string& Subject() const;
  const char* Sentence() const { return Ok() ? "" : failure_->sentence; }
  // "ok", or "SENTENCE: SUBJECT: ERRNO TEXT" (the subject left out when
  // empty), such as "cannot write: /etc/veldinfo.conf: No space left on
  // device".
  std::string ToString() const;

  // The same failure about another subject: a layer that knows the name its
  // caller used (a settings file, a task) says it instead of its own.
  Status About(std::string subject) const&;
  Status About(std::string subject) &&;

  // Says at the call that a failure is deliberately ignored (best effort).
  void IgnoreError() const {}

 private:
  struct Failure {
    int err;
    const char* sentence;
    std::string subject;
  };
  std::unique_ptr<Failure> failure_;
};

// A value, or the Status of why there is none.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}          // NOLINT: a value converts
  Result(Status status) : status_(std::move(status)) {}  // NOLINT: so does a failure

  bool Ok() const { return status_.Ok(); }
  const Status& status() const { return status_; }
  // Only when Ok().
  const T& value() const { return value_; }
  T& value() { return value_; }

 private:
  T value_{};
  Status status_;
};

}  // namespace veldos

#endif  // VELD_OS_STATUS_H_
