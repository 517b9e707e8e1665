#define SF_SOURCE_UNIT "PerformanceDiagnose"

#include "PerformanceDiagnose/report_file.h"

#include <errno.h>

#include "module/sf_log.h"

namespace supportform::perf {
namespace {

// As fopen(path, "w") makes it: 0666 less the umask, no sync (the report is
// packed into its bundle right after).
veldos::AtomicWrite ReportMode() {
  veldos::AtomicWrite how;
  how.flags = veldos::kUmaskMode;
  how.mode = 0666;
  return how;
}

}  // namespace

ReportFile::ReportFile(const std::string& path) : path_(path), file_(path, ReportMode()) {
  if (!file_.Valid()) return;
  cookie_io_functions_t io = {nullptr, &ReportFile::WriteToFile, nullptr, nullptr};
  stream_.reset(fopencookie(this, "w", io));
  // A line at a time: a lost write is seen at the next step, not at the end.
  if (stream_) setvbuf(stream_.get(), nullptr, _IOLBF, 0);
}

ssize_t ReportFile::WriteToFile(void* cookie, const char* data, size_t size) {
  ReportFile* report = static_cast<ReportFile*>(cookie);
  if (report->writeError_ == 0) report->writeError_ = report->file_.Write(data, size).Errno();
  if (report->writeError_ != 0) {
    errno = report->writeError_;
    return -1;
  }
  return static_cast<ssize_t>(size);
}

int ReportFile::Finish() {
  if (!stream_) return -1;
  fflush(stream_.get());
  stream_.reset();
  if (writeError_ != 0) {
    errno = writeError_;
    SF_LOG("Failed to write %s %m", path_.c_str());
    return -1;
  }
  veldos::Status committed = file_.Commit();
  if (!committed.Ok()) {
    errno = committed.Errno();
    SF_LOG("Failed to write %s %m", path_.c_str());
    return -1;
  }
  return 0;
}

}  // namespace supportform::perf
