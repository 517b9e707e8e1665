// Descriptor holders and whole-file reads and writes of the masking engine.
#ifndef VELD_MASK_FILE_IO_H_
#define VELD_MASK_FILE_IO_H_

#include <string>

namespace veldmask {

// Owns a descriptor; closes it when it goes.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd();
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and gives close's result (a late write error shows here).
  int Close();

 private:
  int fd_;
};

// A new file beside `beside` (its name plus a random suffix), removed when
// it goes unless it was renamed into place.
class TempFile {
 public:
  explicit TempFile(const std::string& beside);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  bool ok() const { return fd_.get() >= 0; }
  int fd() const { return fd_.get(); }
  int Close() { return fd_.Close(); }
  // 0 once the file is at `target`; -1 with errno set.
  int RenameTo(const std::string& target);

 private:
  std::string path_;
  Fd fd_;
};

// Reads to the end; `sizeHint` is the expected size. False with errno set.
bool ReadAll(int fd, size_t sizeHint, std::string& data);

// Writes all of `data`. False with errno set (EIO for a write of nothing).
bool WriteAll(int fd, const std::string& data);

}  // namespace veldmask

#endif  // VELD_MASK_FILE_IO_H_
