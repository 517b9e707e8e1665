#include "progress_file.h"

#include <stdio.h>
#include <stdlib.h>
#include <veld/os/file_io.h>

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

void ProgressFile::Finish(bool complete, const std::string& sha256) {
  if (complete) total_ = done_;
  Write(complete ? sha256 : "");
}

void ProgressFile::Write(const std::string& sha256) {
  if (path_.empty()) return;
  written_ = true;
  lastWrite_ = std::chrono::steady_clock::now();
  char line[160];
  int length =
      snprintf(line, sizeof(line), "%llu %llu%s%s\n", static_cast<unsigned long long>(done_),
               static_cast<unsigned long long>(total_), sha256.empty() ? "" : " ", sha256.c_str());
  // Not synced: the line is stale within 200 ms anyway. Named after the
  // file, so a clean-up of the archive's side files takes a leftover too.
  veldos::AtomicWrite how;
  how.flags = veldos::kUmaskMode | veldos::kTempAfterName;
  how.mode = 0644;
  // A lost line is followed by the next one.
  veldos::WriteFileAtomic(path_, std::string(line, static_cast<size_t>(length)), how).IgnoreError();
}

}  // namespace veldzip
