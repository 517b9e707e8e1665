/*
 * Supplies the plain ends of the byte pipeline: a reader and a writer that each own a descriptor,
 * and a reader that puts held bytes in front of another reader. Callers get them from the factory
 * functions as base-class pointers. A failed system call leaves its text in error_, so callers
 * need not look at errno.
 */
#include "byte_stream.h"

#include <errno.h>
#include <string.h>
#include <veld/os/env.h>
#include <veld/os/file_io.h>

namespace veldmask {

namespace {

class FdReader : public ByteReader {
 public:
  explicit FdReader(veldos::UniqueFd file) : file_(std::move(file)) {}
  ssize_t Read(char* buf, size_t size) override {
    // A signal can interrupt the read before any byte has arrived, so EINTR is tried again and not
    // reported.
    for (;;) {
      ssize_t n = veldos::CurrentEnv().Read(file_.Get(), buf, size);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      error_ = strerror(errno);
      return -1;
    }
  }

 private:
  veldos::UniqueFd file_;
};

class FdWriter : public ByteWriter {
 public:
  explicit FdWriter(veldos::UniqueFd file) : file_(std::move(file)) {}
  int Write(std::string_view bytes) override {
    veldos::Status written = veldos::WriteAll(file_.Get(), bytes.data(), bytes.size());
    if (!written.Ok()) error_ = strerror(written.Errno());
    return written.Ok() ? 0 : -1;
  }
  int Finish() override {
    veldos::Status closed = file_.Close();
    if (!closed.Ok()) error_ = strerror(closed.Errno());
    return closed.Ok() ? 0 : -1;
  }

 private:
  veldos::UniqueFd file_;
};

class Prefixed : public ByteReader {
 public:
  Prefixed(std::string prefix, std::unique_ptr<ByteReader> rest)
      : prefix_(std::move(prefix)), rest_(std::move(rest)) {}
  ssize_t Read(char* buf, size_t size) override {
    // One call never mixes the two sources: with a 4-byte prefix and a 10-byte buffer, the first
    // call gives 4 and the next one goes to rest_.
    if (at_ < prefix_.size()) return GiveHeld(prefix_, &at_, buf, size);
    ssize_t n = rest_->Read(buf, size);
    // Callers see only this object, so the inner reader's error text and damaged flag must be
    // copied out.
    return n < 0 ? FailedWith(*rest_) : n;
  }

 private:
  std::string prefix_;
  size_t at_ = 0;
  std::unique_ptr<ByteReader> rest_;
};

}  // namespace

std::unique_ptr<ByteReader> PrefixedReader(std::string prefix, std::unique_ptr<ByteReader> rest) {
  return std::make_unique<Prefixed>(std::move(prefix), std::move(rest));
}

std::unique_ptr<ByteReader> DescriptorReader(veldos::UniqueFd file) {
  return std::make_unique<FdReader>(std::move(file));
}

std::unique_ptr<ByteWriter> DescriptorWriter(veldos::UniqueFd file) {
  return std::make_unique<FdWriter>(std::move(file));
}

ssize_t ReadFull(ByteReader& reader, char* buf, size_t size) {
  size_t got = 0;
  // A short read does not mean the end, only 0 does. A failure gives -1 even when earlier rounds
  // already put bytes into buf.
  while (got < size) {
    ssize_t n = reader.Read(buf + got, size - got);
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace veldmask
