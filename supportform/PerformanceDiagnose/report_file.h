// A diagnosis report written through the OS layer as a stdio stream.
#ifndef SUPPORTFORM_PERF_REPORT_FILE_H_
#define SUPPORTFORM_PERF_REPORT_FILE_H_

#include <stdio.h>
#include <veld/os/file_io.h>

#include <string>

#include "module/frame/stream_owners.h"

namespace supportform::perf {

// The report goes to a temporary file beside `path` and replaces it only in
// Finish. A report whose steps stopped part-way keeps what was written up
// to then; one that lost a write (a full volume) is dropped whole instead,
// so a cut line never reaches the bundle.
class ReportFile {
 public:
  explicit ReportFile(const std::string& path);
  ReportFile(const ReportFile&) = delete;
  ReportFile& operator=(const ReportFile&) = delete;

  // Null when the report could not be made (errno set).
  FILE* Stream() const { return stream_.get(); }
  // True once a write was lost; then Finish drops the report.
  bool WriteFailed() const { return writeError_ != 0; }
  // Flushes and puts the report in place, unless a write was lost. 0, or -1
  // with the cause logged.
  int Finish();

 private:
  static ssize_t WriteToFile(void* cookie, const char* data, size_t size);

  const std::string path_;
  veldos::AtomicFile file_;
  int writeError_ = 0;
  FileHolder stream_;
};

}  // namespace supportform::perf

#endif  // SUPPORTFORM_PERF_REPORT_FILE_H_
