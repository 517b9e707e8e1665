// Progress of one zip run for whoever shows it: when the environment holds
// VELD_ZIP_PROGRESS=PATH, PATH holds one line "DONE TOTAL\n" (input bytes
// compressed so far, and in all), replaced atomically (a temporary file
// "PATH.XXXXXX" beside it, renamed over it; mode 0644 less the umask) at most
// about every 200 ms and once at the end. After a complete run the last
// line is "DONE TOTAL SHA256\n", with the archive's SHA-256 in lowercase hex
// (made while the archive was written, so nobody has to read it again).
// Without the variable nothing is written. Writing is best effort: a
// progress file that cannot be written never fails the archive.
#ifndef VELD_ZIP_PROGRESS_FILE_H_
#define VELD_ZIP_PROGRESS_FILE_H_

#include <stdint.h>

#include <chrono>
#include <string>

namespace veldzip {

class ProgressFile {
 public:
  // Empty `path`: inactive.
  explicit ProgressFile(std::string path) : path_(std::move(path)) {}
  bool Active() const { return !path_.empty(); }
  // The path VELD_ZIP_PROGRESS names ("" when unset or empty).
  static std::string PathFromEnvironment();

  void AddTotal(uint64_t bytes) { total_ += bytes; }
  // Counts `bytes` as done; rewrites the file when the last write is old.
  void Advance(uint64_t bytes);
  // Writes the last line. After a complete run TOTAL is what was packed
  // (files may have changed size since they were counted), followed by the
  // archive's digest when there is one.
  void Finish(bool complete, const std::string& sha256 = "");

 private:
  void Write(const std::string& sha256 = "");

  const std::string path_;
  uint64_t done_ = 0;
  uint64_t total_ = 0;
  bool written_ = false;
  std::chrono::steady_clock::time_point lastWrite_;
};

}  // namespace veldzip

#endif  // VELD_ZIP_PROGRESS_FILE_H_
