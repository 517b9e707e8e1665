#include "archive_output.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>
#include <veld/os/file_io.h>
#include <zip.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "source_callback.h"

namespace veldzip {
namespace {

// Bytes gathered before they go to the file in one write. libzip writes an
// entry's local header, its data in small pieces, and then seeks back to
// write the header again: for small files that would be several system
// calls per entry.
const size_t kFlushBytes = 256 * 1024;

// libzip's write protocol: BEGIN_WRITE makes the temporary file, WRITE,
// SEEK_WRITE and TELL_WRITE work on it (through a buffer: a write lands in
// it when it is next to or inside what it holds), COMMIT_WRITE writes what
// is left, syncs the file and renames it over the archive, ROLLBACK_WRITE
// (and FREE, when libzip gives up) removes it.
class ArchiveOutput {
 public:
  explicit ArchiveOutput(const std::string& path) : path_(path) { zip_error_init(&error_); }
  ~ArchiveOutput() { zip_error_fini(&error_); }

  // One libzip command (see SourceCallback).
  zip_int64_t Handle(void* data, zip_uint64_t length, zip_source_cmd_t command) {
    switch (command) {
      case ZIP_SOURCE_STAT:
        // libzip reads an archive that exists; this one is always made new.
        return Fail(ZIP_ER_READ, ENOENT);
      case ZIP_SOURCE_BEGIN_WRITE:
        return BeginWrite();
      case ZIP_SOURCE_WRITE:
        return Write(static_cast<const uint8_t*>(data), static_cast<size_t>(length));
      case ZIP_SOURCE_SEEK_WRITE:
        return SeekWrite(ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, length, &error_));
      case ZIP_SOURCE_TELL_WRITE:
        return static_cast<zip_int64_t>(position_);
      case ZIP_SOURCE_COMMIT_WRITE: {
        if (Flush() < 0) {
          int err = errno;
          temp_.reset();
          return Fail(ZIP_ER_WRITE, err);
        }
        veldos::Status committed = temp_->Commit();
        temp_.reset();
        return committed.Ok() ? 0 : Fail(ZIP_ER_WRITE, committed.Errno());
      }
      case ZIP_SOURCE_ROLLBACK_WRITE:
        temp_.reset();
        buffer_.clear();
        return 0;
      case ZIP_SOURCE_REMOVE:
        return unlink(path_.c_str()) != 0 ? Fail(ZIP_ER_REMOVE, errno) : 0;
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&error_, data, length);
      case ZIP_SOURCE_SUPPORTS:
        // libzip opens only sources that claim the read commands too; with
        // STAT saying there is no archive yet, it never uses them.
        return zip_source_make_command_bitmap(
            ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SUPPORTS,
            ZIP_SOURCE_BEGIN_WRITE, ZIP_SOURCE_WRITE, ZIP_SOURCE_SEEK_WRITE, ZIP_SOURCE_TELL_WRITE,
            ZIP_SOURCE_COMMIT_WRITE, ZIP_SOURCE_ROLLBACK_WRITE, ZIP_SOURCE_REMOVE, -1);
      default:
        return Fail(ZIP_ER_OPNOTSUPP, 0);
    }
  }

 private:
  zip_int64_t Fail(int zipError, int systemError) {
    zip_error_set(&error_, zipError, systemError);
    return -1;
  }

  zip_int64_t BeginWrite() {
    // As libzip's own file output: a new archive is 0666 less the umask, a
    // replaced one keeps its mode; the temporary file is named after the
    // archive, so whoever removes "ARCHIVE.*" takes one a killed zip left.
    veldos::AtomicWrite how;
    how.flags = veldos::kDurable | veldos::kKeepMode | veldos::kUmaskMode | veldos::kTempAfterName;
    how.mode = 0666;
    buffer_.clear();
    bufferStart_ = position_ = end_ = 0;
    temp_.reset(new veldos::AtomicFile(path_, how));
    if (!temp_->Valid()) {
      int err = temp_->Made().Errno();
      temp_.reset();
      return Fail(ZIP_ER_TMPOPEN, err);
    }
    return 0;
  }

  zip_int64_t Write(const uint8_t* data, size_t length) {
    if (position_ < bufferStart_ || position_ > bufferStart_ + buffer_.size()) {
      if (Flush() < 0) return Fail(ZIP_ER_WRITE, errno);
      bufferStart_ = position_;
    }
    size_t at = static_cast<size_t>(position_ - bufferStart_);
    if (at + length > buffer_.size()) buffer_.resize(at + length);
    if (length > 0) memcpy(buffer_.data() + at, data, length);
    position_ += length;
    if (buffer_.size() >= kFlushBytes && position_ == bufferStart_ + buffer_.size()) {
      if (Flush() < 0) return Fail(ZIP_ER_WRITE, errno);
      bufferStart_ = position_;
    }
    return static_cast<zip_int64_t>(length);
  }

  // Writes the buffer at its place in the file; 0, or -1 with errno set.
  int Flush() {
    if (buffer_.empty()) return 0;
    if (lseek(temp_->Fd(), static_cast<off_t>(bufferStart_), SEEK_SET) < 0 ||
        !temp_->Write(buffer_.data(), buffer_.size()).Ok()) {
      return -1;
    }
    bufferStart_ += buffer_.size();
    end_ = std::max(end_, bufferStart_);
    buffer_.clear();
    return 0;
  }

  zip_int64_t SeekWrite(const zip_source_args_seek_t* args) {
    if (args == nullptr) return -1;
    long long base = 0;
    if (args->whence == SEEK_CUR) base = static_cast<long long>(position_);
    if (args->whence == SEEK_END) {
      base = static_cast<long long>(std::max<uint64_t>(end_, bufferStart_ + buffer_.size()));
    }
    long long target = base + static_cast<long long>(args->offset);
    if ((args->whence != SEEK_SET && args->whence != SEEK_CUR && args->whence != SEEK_END) ||
        target < 0) {
      return Fail(ZIP_ER_SEEK, EINVAL);
    }
    position_ = static_cast<uint64_t>(target);
    return 0;
  }

  const std::string path_;
  zip_error_t error_;
  std::unique_ptr<veldos::AtomicFile> temp_;  // while writing
  std::vector<uint8_t> buffer_;               // bytes from bufferStart_ on
  uint64_t bufferStart_ = 0;
  uint64_t position_ = 0;  // where the next write goes
  uint64_t end_ = 0;       // bytes in the file itself
};

}  // namespace

zip_source_t* NewArchiveOutput(const std::string& path, zip_error_t* error) {
  ArchiveOutput* state = new ArchiveOutput(path);
  zip_source_t* source = zip_source_function_create(&SourceCallback<ArchiveOutput>, state, error);
  if (source == nullptr) delete state;
  return source;
}

}  // namespace veldzip
