// Owners of descriptors and directory streams: each closes what it holds
// when it goes out of scope, keeping errno as it was. Also the one listing
// of a directory's entries.
#ifndef VELD_OS_FD_H_
#define VELD_OS_FD_H_

#include <dirent.h>

#include <string>
#include <vector>

#include "veld/os/status.h"

namespace veldos {

// Owns one descriptor (-1: none).
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor (if any) and holds `fd`.
  void Reset(int fd = -1);
  // Closes the held descriptor and reports close(2)'s result (a delayed
  // write error shows here).
  Status Close();

 private:
  int fd_ = -1;
};

// Owns one directory stream from opendir/fdopendir (null: none).
class UniqueDir {
 public:
  UniqueDir() = default;
  explicit UniqueDir(DIR* dir) : dir_(dir) {}
  ~UniqueDir() { Reset(); }
  UniqueDir(const UniqueDir&) = delete;
  UniqueDir& operator=(const UniqueDir&) = delete;
  UniqueDir(UniqueDir&& other) noexcept : dir_(other.dir_) { other.dir_ = nullptr; }
  UniqueDir& operator=(UniqueDir&& other) noexcept {
    if (this != &other) {
      Reset(other.dir_);
      other.dir_ = nullptr;
    }
    return *this;
  }
  DIR* Get() const { return dir_; }
  bool Valid() const { return dir_ != nullptr; }
  void Reset(DIR* dir = nullptr);

 private:
  DIR* dir_ = nullptr;
};

// Opens the directory `path` through the seam; an invalid owner with errno
// set on failure.
UniqueDir OpenDirectory(const char* path);

// The names of the entries directly in `dir`, "." and ".." left out, in the
// order readdir gives them; none when it cannot be read.
std::vector<std::string> EntryNames(const std::string& dir);

}  // namespace veldos

#endif  // VELD_OS_FD_H_
