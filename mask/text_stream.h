// How the masking engine meets the files it masks. A file's text reaches the
// engine as a stream of pieces from a TextSource and leaves it, masked,
// through a TextSink; a TextForm knows how one kind of file stores its text
// (plain, compressed, another encoding) and makes both ends for it. The
// engine never holds a whole file: memory stays bounded by the piece size,
// whatever the file's size.
//
// Text, as sources give it and sinks take it, is bytes in UTF-8 or another
// encoding that keeps ASCII as it is: Latin-1 passes unchanged (the engine
// takes every byte from 0x80 up as a letter), UTF-16 is turned into UTF-8 by
// its source and back by its sink.
#ifndef VELD_MASK_TEXT_STREAM_H_
#define VELD_MASK_TEXT_STREAM_H_

#include <stddef.h>
#include <sys/types.h>
#include <veld/os/fd.h>

#include <memory>
#include <string>
#include <string_view>

namespace veldmask {

// Pieces of one file's text, in order.
class TextSource {
 public:
  // Read's answers besides a byte count.
  static constexpr ssize_t kEnd = 0;
  static constexpr ssize_t kFailed = -1;   // cannot be read or decoded: error() says why
  static constexpr ssize_t kNotText = -2;  // what it holds turned out to be no text

  virtual ~TextSource() = default;
  // Fills up to `size` bytes of `buf` with the next text: the number of
  // bytes (at least 1), or kEnd, kFailed, kNotText. Pieces may end anywhere,
  // even inside a multi-byte character: the engine joins them.
  virtual ssize_t Read(char* buf, size_t size) = 0;
  const std::string& error() const { return error_; }

 protected:
  std::string error_;
};

// Where one file's masked text goes, in order.
class TextSink {
 public:
  virtual ~TextSink() = default;
  // Takes the next masked text: 0, or -1 with error().
  virtual int Write(std::string_view text) = 0;
  // After the last Write: ends the stored form (the compressed stream's
  // trailer, buffered bytes). 0, or -1 with error(). A sink dropped without
  // Finish leaves an unfinished file, which the engine then removes.
  virtual int Finish() = 0;
  const std::string& error() const { return error_; }

 protected:
  std::string error_;
};

// One way a file stores text. Stateless: one form serves every file of its
// kind on every thread.
class TextForm {
 public:
  virtual ~TextForm() = default;
  // What the manifest calls it: "text", "gzip", "utf-16le", ... A form
  // named "text" stores text byte for byte, as its source gives it: the
  // engine then reads such a file once and writes it itself.
  virtual const char* name() const = 0;
  // The file's text from its start, read from `file` (open for reading, at
  // offset 0; the source owns it). The engine opens each file twice: once
  // to find its items, once to write it masked.
  virtual std::unique_ptr<TextSource> Open(veldos::UniqueFd file) const = 0;
  // Stores masked text in this same form into `file` (a new, empty file
  // open for writing; the sink owns it and closes it in Finish). Called
  // right after the Open of the same file, on the same thread: a sink
  // repeats what that source found (the encoding inside a compressed file,
  // a last odd byte of UTF-16).
  virtual std::unique_ptr<TextSink> Create(veldos::UniqueFd file) const = 0;
};

// How many first bytes of a file FormOf is shown (fewer when the file is
// shorter).
constexpr size_t kFormProbeBytes = 8192;

// The form of the file named `name` (its last path component) whose first
// bytes are `head`; nullptr when it holds nothing the engine can mask (a
// true binary: a core dump, an image), with `reason` set ("binary").
const TextForm* FormOf(std::string_view name, std::string_view head, std::string& reason);

}  // namespace veldmask

#endif  // VELD_MASK_TEXT_STREAM_H_
