// The two ends of a byte pipeline through which a stored file is read and
// written piece by piece: readers pull bytes (from a descriptor, or out of
// another reader while unpacking or decoding it), writers push them (into a
// descriptor, or through a packer or encoder into another writer). Memory
// stays bounded by the piece sizes whatever the file's size.
#ifndef VELD_MASK_BYTE_STREAM_H_
#define VELD_MASK_BYTE_STREAM_H_

#include <stddef.h>
#include <sys/types.h>
#include <veld/os/fd.h>

#include <memory>
#include <string>
#include <string_view>

namespace veldmask {

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Fills up to `size` bytes of `buf`: the number given (at least 1), 0 at
  // the end, -1 when the bytes cannot be read or are not what they claim to
  // be (error() says why: the system's words for a failed call).
  virtual ssize_t Read(char* buf, size_t size) = 0;
  const std::string& error() const { return error_; }
  // After a failed Read: true when the bytes were read but are not what
  // they claim to be (damaged or cut-off compressed data), false when they
  // could not be read at all.
  bool damaged() const { return damaged_; }

 protected:
  // Takes over the failure of the reader this one reads from; -1.
  ssize_t FailedWith(const ByteReader& inner) {
    error_ = inner.error_;
    damaged_ = inner.damaged_;
    return -1;
  }
  // Gives up to `size` bytes of `held` from `*at` on into `buf` and moves
  // `*at` past them: the number given (0 when all of it was given).
  static ssize_t GiveHeld(const std::string& held, size_t* at, char* buf, size_t size) {
    size_t n = held.copy(buf, size, *at);
    *at += n;
    return static_cast<ssize_t>(n);
  }

  std::string error_;
  bool damaged_ = false;
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // 0, or -1 with error().
  virtual int Write(std::string_view bytes) = 0;
  // After the last Write: flushes what is held back and ends the stored
  // form. 0, or -1 with error().
  virtual int Finish() = 0;
  const std::string& error() const { return error_; }

 protected:
  std::string error_;
};

// Reads `file` from where it stands to its end; owns it.
std::unique_ptr<ByteReader> DescriptorReader(veldos::UniqueFd file);

// Gives `prefix` first, then what `rest` reads: bytes read ahead to look at
// them go back in front.
std::unique_ptr<ByteReader> PrefixedReader(std::string prefix, std::unique_ptr<ByteReader> rest);

// Writes to `file`, closing it in Finish (a delayed write error shows
// there); owns it.
std::unique_ptr<ByteWriter> DescriptorWriter(veldos::UniqueFd file);

// Fills `buf` as far as `reader` goes: the bytes got (fewer than `size` only
// at the end), or -1 with the reader's error.
ssize_t ReadFull(ByteReader& reader, char* buf, size_t size);

}  // namespace veldmask

#endif  // VELD_MASK_BYTE_STREAM_H_
