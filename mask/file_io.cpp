/*
 * Implements descriptor ownership, temporary files and whole-file transfers on raw system calls. A
 * caller can write a TempFile, close it and rename it over its target; if it gives up earlier, the
 * destructor removes the file.
 */
#include "file_io.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace veldmask {

namespace {

const char kTempSuffix[] = ".veldmask-XXXXXX";

// mkostemp replaces the six X's in place, so path must be writable and afterwards holds the real
// name.
int MakeTemp(std::string& path) { return mkostemp(&path[0], O_CLOEXEC); }

}  // namespace

Fd::~Fd() {
  if (fd_ >= 0) close(fd_);
}

int Fd::Close() {
  int fd = fd_;
  // Forgotten before closing, so the destructor does not close the same number again, even when
  // close fails.
  fd_ = -1;
  return close(fd);
}

TempFile::TempFile(const std::string& beside) : path_(beside + kTempSuffix), fd_(MakeTemp(path_)) {
  // No file was created, so the destructor must have nothing to unlink.
  if (fd_.get() < 0) path_.clear();
}

TempFile::~TempFile() {
  if (!path_.empty()) unlink(path_.c_str());
}

int TempFile::RenameTo(const std::string& target) {
  if (rename(path_.c_str(), target.c_str()) != 0) return -1;
  // The file now belongs to its target name; an empty path stops the destructor from unlinking.
  path_.clear();
  return 0;
}

bool ReadAll(int fd, size_t sizeHint, std::string& data) {
  data.resize(sizeHint);
  size_t done = 0;
  for (;;) {
    // There must be room before each read, because a read of zero bytes returns 0 and would look
    // like the end.
    if (done == data.size()) data.resize(data.size() + 65536);  // it grew meanwhile
    ssize_t n = read(fd, &data[done], data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  data.resize(done);
  return true;
}

bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace veldmask
