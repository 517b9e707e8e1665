#define SF_SOURCE_UNIT "PerformanceDiagnose"

#include "PerformanceDiagnose/PerformanceDiagnose.h"

#include <string.h>
#include <veld/os/file_io.h>
#include <veld/sys.h>

#include <algorithm>
#include <functional>
#include <string>

#include "PerformanceDiagnose/perf_names.h"
#include "PerformanceDiagnose/readahead/readahead_record.h"
#include "PerformanceDiagnose/report_file.h"
#include "module/frame/stream_owners.h"
#include "module/sf_log.h"

namespace supportform::perf {
namespace {

const char* const kReadaheadSettings[] = {"512", "4096", "8192", "16384"};
const int kTimedReadsPerRun = 2;

const size_t kLineSize = 256;
const size_t kDevSize = 32;

bool IsDisk(const char* dev) {
  return strstr(dev, "sd") || strstr(dev, "sas") || strstr(dev, "sata");
}

bool IsPartitionOf(const char* dev, const char* rememberedDisk) {
  return rememberedDisk[0] != '\0' && strstr(dev, rememberedDisk) != NULL;
}

bool IsDataRaid(const char* dev) {
  return strstr(dev, "md") && !strstr(dev, "md0") && !strstr(dev, "md1");
}

void StripNewline(char* line) {
  char* nl = strchr(line, '\n');
  if (nl) *nl = '\0';
}

// The next piece of `text` from `*pos` as fgets gives it with a buffer of
// `size`: up to and with the next newline, at most size - 1 characters.
bool NextPiece(const std::string& text, size_t* pos, size_t size, std::string* piece) {
  if (*pos >= text.size()) return false;
  size_t end = text.find('\n', *pos);
  end = end == std::string::npos ? text.size() : end + 1;
  end = std::min(end, *pos + size - 1);
  piece->assign(text, *pos, end - *pos);
  *pos = end;
  return true;
}

int ReadTable(const char* path, std::string* text) {
  if (!veldos::ReadFile(path, text, veldos::kSmallFileMax).Ok()) {
    SF_LOG("Failed to open %s", path);
    return -1;
  }
  return 0;
}

int CopyFileInto(FILE* report, const char* path) {
  std::string text;
  if (ReadTable(path, &text) < 0) return -1;
  fwrite(text.data(), 1, text.size(), report);
  return 0;
}

// The device paths of /proc/partitions, in order: "/dev/" and the text after
// the last blank of each line (read in pieces of the line buffer's size);
// lines without a blank are skipped.
class PartitionList {
 public:
  PartitionList() : open_(veldos::ReadFile(kPartitionsPath, &text_, veldos::kSmallFileMax).Ok()) {}
  bool IsOpen() const { return open_; }
  bool Next(char (&dev)[kDevSize]) {
    std::string line;
    while (NextPiece(text_, &pos_, kLineSize, &line)) {
      line = line.substr(0, line.find('\n'));
      size_t blank = line.rfind(' ');
      if (blank == std::string::npos) continue;
      snprintf(dev, sizeof(dev), "/dev/%s", line.c_str() + blank + 1);
      return true;
    }
    return false;
  }

 private:
  std::string text_;
  size_t pos_ = 0;
  bool open_;
};

// Which read of the read-ahead: the device's own value before the sweep, or
// a setting read back (its missing-line message does not name the device).
enum ReadaheadRead { kReadaheadBeforeSweep, kReadaheadReadBack };

// The first line blockdev --getra prints for `dev` into `value`, newline
// removed. 0, or -1 with the cause logged.
int ReadReadahead(const char* dev, char (&value)[kDevSize], ReadaheadRead which) {
  ProgramStream out(VLIBCPopen(kBlockdevProgram, "r", "--getra", dev, (char*)NULL));
  if (!out) {
    SF_LOG("Failed to pipe blockdev --getra %s", dev);
    return -1;
  }
  if (!fgets(value, sizeof(value), out.get())) {
    if (which == kReadaheadBeforeSweep) {
      SF_LOG("Failed to fgets readahead %s", dev);
    } else {
      SF_LOG("Failed to fgets readahead");
    }
    return -1;
  }
  StripNewline(value);
  return 0;
}

int SetReadahead(const char* value, const char* dev) {
  if (ApplyReadahead(value, dev) < 0) {
    SF_LOG("blockdev --setra %s %s failed", value, dev);
    return -1;
  }
  return 0;
}

// Sets a disk's read-ahead back to the value found before the sweep when
// the sweep ends, on every path (a sweep that fails part-way must not leave
// the disk at one of the trial settings), and then drops the record that
// lets others set it back should this process be killed first.
class ReadaheadRestorer {
 public:
  ReadaheadRestorer(const ReadaheadGuard& guard, const char* dev, const char* original)
      : guard_(guard) {
    snprintf(dev_, sizeof(dev_), "%s", dev);
    snprintf(original_, sizeof(original_), "%s", original);
  }
  ~ReadaheadRestorer() {
    if (armed_) Restore();
  }
  ReadaheadRestorer(const ReadaheadRestorer&) = delete;
  ReadaheadRestorer& operator=(const ReadaheadRestorer&) = delete;

  int Restore() {
    armed_ = false;
    if (SetReadahead(original_, dev_) < 0) return -1;
    guard_.Forget();
    return 0;
  }

 private:
  const ReadaheadGuard& guard_;
  char dev_[kDevSize] = {0};
  char original_[kDevSize] = {0};
  bool armed_ = true;
};

// Under the disk's lock: first the value a killed sweep left recorded goes
// back on the disk, so that the value read next is the disk's own.
int SweepReadahead(PerformanceDiagnose& diagnose, FILE* report, const char* dev) {
  fprintf(report, "%s:\n", dev);
  ReadaheadGuard guard(
      dev, [dev] { SF_LOG("Readahead of %s is being diagnosed by another task, waiting", dev); });
  if (!guard.Locked()) {
    SF_LOG("Failed to lock readahead of %s %m", dev);
    return -1;
  }
  std::string left = guard.LeftValue();
  if (!left.empty()) {
    if (SetReadahead(left.c_str(), dev) < 0) return -1;
    SF_LOG("Readahead of %s set back to %s, left by an interrupted diagnosis", dev, left.c_str());
    guard.Forget();
  }
  char original[kDevSize] = {0};
  if (ReadReadahead(dev, original, kReadaheadBeforeSweep) < 0) return -1;
  if (guard.Record(original) < 0) {
    SF_LOG("Failed to record readahead %s of %s %m", original, dev);
    return -1;
  }
  ReadaheadRestorer restorer(guard, dev, original);
  for (const char* setting : kReadaheadSettings) {
    if (SetReadahead(setting, dev) < 0) return -1;
    char current[kDevSize] = {0};
    if (ReadReadahead(dev, current, kReadaheadReadBack) < 0) return -1;
    if (strncmp(current, setting, kDevSize) != 0) {
      SF_LOG("Failed to set readahead.");
      return -1;
    }
    fprintf(report, "Readahead set to %s\n", setting);
    if (diagnose.PerformanceTest(report, dev) < 0) {
      SF_LOG("Failed to test performance");
      return -1;
    }
  }
  return restorer.Restore();
}

// What a report does with one device of /proc/partitions: `whole` is false
// for a partition of the disk seen last. Negative stops the walk.
typedef std::function<int(FILE* report, const char* dev, bool whole)> DeviceStep;

// Copies the tables into `report`, then for every device in /proc/partitions
// writes its disk information, notes a new disk and runs `step`. Stops at
// the first failure or lost write.
int WriteReport(PerformanceDiagnose& diagnose, ReportFile& report, const DeviceStep& step) {
  if (diagnose.BasicInformationGet(report.Stream()) < 0) {
    SF_LOG("Failed to get basic information");
    return -1;
  }
  PartitionList devices;
  if (!devices.IsOpen()) {
    SF_LOG("Failed to open /proc/partitions");
    return -1;
  }
  char remembered[kDevSize] = {0};
  char dev[kDevSize] = {0};
  while (!report.WriteFailed() && devices.Next(dev)) {
    if (diagnose.DiskInformationGet(report.Stream(), dev, remembered) < 0) {
      SF_LOG("Failed to get disk information");
      return -1;
    }
    const bool whole = !IsPartitionOf(dev, remembered);
    if (whole) snprintf(remembered, sizeof(remembered), "%s", dev);
    if (step(report.Stream(), dev, whole) < 0) return -1;
  }
  return 0;
}

// Writes the report at `path` from the start (see WriteReport). 0 once every
// device is done and the report is in place, else -1.
int WalkDevices(PerformanceDiagnose& diagnose, const char* path, const DeviceStep& step) {
  ReportFile report(path);
  if (!report.Stream()) {
    SF_LOG("Failed to open file.");
    return -1;
  }
  int rc = WriteReport(diagnose, report, step);
  if (report.Finish() < 0) return -1;
  return rc;
}

}  // namespace

std::string PerformanceTimingLine(const struct timeval& start, const struct timeval& end) {
  double elapsed =
      ((end.tv_sec - start.tv_sec) * 1000.0 + (end.tv_usec - start.tv_usec) / 1000.0) / 1000.0;
  int minutes = static_cast<int>(elapsed) / 60;
  double seconds = elapsed - minutes * 60.0;
  char line[64] = {0};
  snprintf(line, sizeof(line), "real\t%dm %.2lfs\n", minutes, seconds);
  return line;
}

}  // namespace supportform::perf

using namespace supportform::perf;
using supportform::ProgramStream;

PerformanceDiagnose::PerformanceDiagnose() {
  memset(szReadaheadLogPath, 0, sizeof(szReadaheadLogPath));
  memset(szDiskPerfLogPath, 0, sizeof(szDiskPerfLogPath));
}

int PerformanceDiagnose::Process(const char* dir) {
  if (!dir || !dir[0]) {
    SF_LOG("Bad parameter.");
    return -1;
  }
  snprintf(szReadaheadLogPath, sizeof(szReadaheadLogPath), "%s/%s", dir, kReadaheadLogName);
  snprintf(szDiskPerfLogPath, sizeof(szDiskPerfLogPath), "%s/%s", dir, kDiskPerfLogName);
  if (ReadaheadDiagnoseLoad() < 0) {
    SF_LOG("Failed to get readahead log");
    return -1;
  }
  if (DiskPerformanceDiagnoseLoad() < 0) {
    SF_LOG("Failed to get disk_performance log");
    return -1;
  }
  return 0;
}

int PerformanceDiagnose::BasicInformationGet(FILE* report) {
  if (!report) {
    SF_LOG("Bad parameter.");
    return -1;
  }
  if (CopyFileInto(report, kMdstatPath) < 0) return -1;
  if (CopyFileInto(report, kPartitionsPath) < 0) return -1;
  return 0;
}

int PerformanceDiagnose::DiskInformationGet(FILE* report, const char* devPath,
                                            const char* rememberedDisk) {
  if (!report || !devPath || !rememberedDisk) {
    SF_LOG("Bad parameters.");
    return -1;
  }
  if (!IsDisk(devPath) || IsPartitionOf(devPath, rememberedDisk)) return 0;
  fprintf(report, "%s:\n", devPath);
  ProgramStream out(VLIBCPopen(kHdparmProgram, "r", "-i", devPath, (char*)NULL));
  if (!out) {
    SF_LOG("Failed to pipe hdparm -i %s", devPath);
    return -1;
  }
  char line[kLineSize] = {0};
  while (fgets(line, sizeof(line), out.get())) {
    if (strstr(line, "Model")) fputs(line, report);
  }
  return 0;
}

int PerformanceDiagnose::PerformanceTest(FILE* report, const char* devPath) {
  if (!report || !devPath) {
    SF_LOG("Bad parameters.");
    return -1;
  }
  char ifArg[kDevSize] = {0};
  snprintf(ifArg, sizeof(ifArg), "if=%s", devPath);
  for (int i = 0; i < kTimedReadsPerRun; ++i) {
    struct timeval start, end;
    gettimeofday(&start, NULL);
    int ret = VLIBCExecl(kDdProgram, VLIBC_EXEC_QUIET, ifArg, "of=/dev/null", "bs=4k", "count=512k",
                         (char*)NULL);
    gettimeofday(&end, NULL);
    if (ret < 0) {
      SF_LOG("Failed to  dd %s of=/dev/null bs=4k count=512k 2>&1", ifArg);
      return -1;
    }
    fputs(PerformanceTimingLine(start, end).c_str(), report);
  }
  return 0;
}

int PerformanceDiagnose::ReadaheadDiagnoseLoad() {
  return WalkDevices(*this, szReadaheadLogPath, [this](FILE* report, const char* dev, bool) {
    if (!IsDataRaid(dev)) return 0;
    if (deviceObserver_) deviceObserver_("readahead", dev);
    return SweepReadahead(*this, report, dev);
  });
}

int PerformanceDiagnose::DiskPerformanceDiagnoseLoad() {
  return WalkDevices(*this, szDiskPerfLogPath, [this](FILE* report, const char* dev, bool whole) {
    if (!whole || !IsDisk(dev)) return 0;
    if (deviceObserver_) deviceObserver_("disk_performance", dev);
    if (PerformanceTest(report, dev) < 0) {
      SF_LOG("Failed to test performance");
      return -1;
    }
    return 0;
  });
}
