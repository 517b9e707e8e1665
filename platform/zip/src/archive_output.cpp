#include "archive_output.h"

#include <errno.h>
#include <unistd.h>
#include <veld/os/file_io.h>
#include <zip.h>

#include <memory>

#include "source_callback.h"

namespace veldzip {
namespace {

// libzip's write protocol: BEGIN_WRITE makes the temporary file, WRITE,
// SEEK_WRITE and TELL_WRITE work on it, COMMIT_WRITE syncs it and renames it
// over the archive, ROLLBACK_WRITE (and FREE, when libzip gives up) removes
// it.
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
        if (veldos::WriteAll(temp_->Fd(), data, static_cast<size_t>(length)) < 0) {
          return Fail(ZIP_ER_WRITE, errno);
        }
        return static_cast<zip_int64_t>(length);
      case ZIP_SOURCE_SEEK_WRITE:
        return SeekWrite(ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, length, &error_));
      case ZIP_SOURCE_TELL_WRITE: {
        off_t at = lseek(temp_->Fd(), 0, SEEK_CUR);
        return at < 0 ? Fail(ZIP_ER_TELL, errno) : static_cast<zip_int64_t>(at);
      }
      case ZIP_SOURCE_COMMIT_WRITE: {
        int rc = temp_->Commit();
        temp_.reset();
        return rc < 0 ? Fail(ZIP_ER_WRITE, -rc) : 0;
      }
      case ZIP_SOURCE_ROLLBACK_WRITE:
        temp_.reset();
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
    temp_.reset(new veldos::AtomicFile(path_, how));
    if (!temp_->Valid()) {
      int err = errno;
      temp_.reset();
      return Fail(ZIP_ER_TMPOPEN, err);
    }
    return 0;
  }

  zip_int64_t SeekWrite(const zip_source_args_seek_t* args) {
    if (args == nullptr) return -1;
    if (lseek(temp_->Fd(), static_cast<off_t>(args->offset), args->whence) < 0) {
      return Fail(ZIP_ER_SEEK, errno);
    }
    return 0;
  }

  const std::string path_;
  zip_error_t error_;
  std::unique_ptr<veldos::AtomicFile> temp_;  // while writing
};

}  // namespace

zip_source_t* NewArchiveOutput(const std::string& path, zip_error_t* error) {
  ArchiveOutput* state = new ArchiveOutput(path);
  zip_source_t* source = zip_source_function_create(&SourceCallback<ArchiveOutput>, state, error);
  if (source == nullptr) delete state;
  return source;
}

}  // namespace veldzip
