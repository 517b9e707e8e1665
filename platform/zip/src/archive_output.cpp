#include "archive_output.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>
#include <veld/os/env.h>
#include <veld/os/file_io.h>
#include <zip.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "settled_digest.h"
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
//
// With a digest wanted, the archive's SHA-256 is made on the way: libzip
// asks where it is (TELL_WRITE) before each entry's local header and before
// the central directory, and goes back only to rewrite the header of the
// entry it has just written. So the first TELL_WRITE after a seek marks
// every byte before it as final, and those are hashed then: from the
// buffer, or read back from the file (the page cache) for an entry larger
// than the buffer.
class ArchiveOutput {
 public:
  ArchiveOutput(const std::string& path, std::string* sha256) : path_(path), sha256_(sha256) {
    zip_error_init(&error_);
  }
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
        settleAtTell_ = true;
        return SeekWrite(ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, length, &error_));
      case ZIP_SOURCE_TELL_WRITE:
        // libzip gives no cause for a failed tell: a failed read-back
        // fails the next write or the commit instead.
        if (digest_ && settleAtTell_ && digestError_ == 0) {
          settleAtTell_ = false;
          if (digest_->SettleUpTo(position_) < 0) digestError_ = errno;
        }
        return static_cast<zip_int64_t>(position_);
      case ZIP_SOURCE_COMMIT_WRITE:
        return CommitWrite();
      case ZIP_SOURCE_ROLLBACK_WRITE:
        temp_.reset();
        digest_.reset();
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
    if (sha256_ != nullptr) how.flags |= veldos::kReadable;  // the digest reads back big entries
    how.mode = 0666;
    buffer_.clear();
    bufferStart_ = position_ = end_ = 0;
    temp_.reset(new veldos::AtomicFile(path_, how));
    if (!temp_->Valid()) {
      int err = temp_->Made().Errno();
      temp_.reset();
      return Fail(ZIP_ER_TMPOPEN, err);
    }
    if (sha256_ != nullptr) {
      settleAtTell_ = true;
      digestError_ = 0;
      digest_.reset(new SettledDigest([this](uint64_t offset, uint8_t* out, size_t length) {
        return ReadBack(offset, out, length);
      }));
    }
    return 0;
  }

  // Writes what is left, completes the digest, syncs the file and renames
  // it over the archive. The digest is handed out only with the archive.
  zip_int64_t CommitWrite() {
    std::string hex;
    int readError = digestError_;
    if (digest_ && readError == 0) {
      // Everything is final now; the tail is still in the buffer.
      uint64_t end = std::max<uint64_t>(end_, bufferStart_ + buffer_.size());
      if (digest_->SettleUpTo(end) < 0) readError = errno;
      hex = digest_->Hex();
      if (readError == 0 && hex.empty()) readError = ENOMEM;
    }
    int rc = 0;
    if (readError == 0) rc = Flush() < 0 ? -errno : -temp_->Commit().Errno();
    temp_.reset();
    digest_.reset();
    if (readError != 0) return Fail(ZIP_ER_READ, readError);
    if (rc < 0) return Fail(ZIP_ER_WRITE, -rc);
    if (sha256_ != nullptr) *sha256_ = hex;
    return 0;
  }

  // The file's bytes from `offset` as they stand: the buffer's where it
  // holds them, else the file's. 0, or -1 with errno set.
  int ReadBack(uint64_t offset, uint8_t* out, size_t length) {
    while (length > 0) {
      uint64_t bufferEnd = bufferStart_ + buffer_.size();
      size_t n = length;
      if (offset >= bufferStart_ && offset < bufferEnd) {
        n = static_cast<size_t>(std::min<uint64_t>(n, bufferEnd - offset));
        memcpy(out, buffer_.data() + (offset - bufferStart_), n);
      } else {
        if (offset < bufferStart_)
          n = static_cast<size_t>(std::min<uint64_t>(n, bufferStart_ - offset));
        ssize_t got = veldos::CurrentEnv().Pread(temp_->Fd(), out, n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
          if (got == 0) errno = EIO;  // the file is shorter than what was written
          return -1;
        }
        n = static_cast<size_t>(got);
      }
      out += n;
      offset += n;
      length -= n;
    }
    return 0;
  }

  zip_int64_t Write(const uint8_t* data, size_t length) {
    if (digestError_ != 0) return Fail(ZIP_ER_READ, digestError_);
    if (digest_) digest_->Writing(position_);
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
  std::string* const sha256_;  // where the digest goes; null: none wanted
  zip_error_t error_;
  std::unique_ptr<veldos::AtomicFile> temp_;  // while writing
  std::unique_ptr<SettledDigest> digest_;     // while writing, when wanted
  bool settleAtTell_ = false;
  int digestError_ = 0;          // a read-back that failed
  std::vector<uint8_t> buffer_;  // bytes from bufferStart_ on
  uint64_t bufferStart_ = 0;
  uint64_t position_ = 0;  // where the next write goes
  uint64_t end_ = 0;       // bytes in the file itself
};

}  // namespace

zip_source_t* NewArchiveOutput(const std::string& path, zip_error_t* error, std::string* sha256) {
  ArchiveOutput* state = new ArchiveOutput(path, sha256);
  zip_source_t* source = zip_source_function_create(&SourceCallback<ArchiveOutput>, state, error);
  if (source == nullptr) delete state;
  return source;
}

}  // namespace veldzip
