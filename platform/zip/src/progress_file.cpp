#include "progress_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

namespace veldzip {
namespace {

const std::chrono::milliseconds kWriteInterval(200);

}  // namespace

std::string ProgressFile::PathFromEnvironment() {
  const char* path = getenv("VELD_ZIP_PROGRESS");
  return path != nullptr ? path : "";
}

void ProgressFile::Advance(uint64_t bytes) {
  done_ += bytes;
  if (!written_ || std::chrono::steady_clock::now() - lastWrite_ >= kWriteInterval) Write();
}

void ProgressFile::Finish(bool complete) {
  if (complete) total_ = done_;
  Write();
}

void ProgressFile::Write() {
  if (path_.empty()) return;
  written_ = true;
  lastWrite_ = std::chrono::steady_clock::now();
  char line[64];
  int length = snprintf(line, sizeof(line), "%llu %llu\n", static_cast<unsigned long long>(done_),
                        static_cast<unsigned long long>(total_));
  std::string temporary = path_ + ".tmp";
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  bool ok = write(fd, line, static_cast<size_t>(length)) == length;
  ok = close(fd) == 0 && ok;
  if (!ok || rename(temporary.c_str(), path_.c_str()) != 0) unlink(temporary.c_str());
}

}  // namespace veldzip
