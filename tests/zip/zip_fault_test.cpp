// Faults a real disk cannot make on cue, injected through the OS library's
// seam into the archive builder run in-process: each ends as veld-zip
// reports it (exit status and message), with no archive and no temporary
// file beside it, and an old archive of the same name as it was.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
#include <veld/os/fault_env.h>

#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "archive_builder.h"
#include "file_holder.h"
#include "harness.h"
#include "zip_helpers.h"
#include "zip_options.h"

namespace {

const std::string kWork = "/tmp/zip-fault";
const std::string kSource = kWork + "/src";
const std::string kOut = kWork + "/out";
const std::string kArchive = kOut + "/bundle.zip";
const size_t kPiece = 128 * 1024;  // the zip's piece size

// Which call of its kind the fault hits, counted in a clean run.
enum class Moment { kFirst, kMiddle, kCreatingOpen };

struct ArchiveFault {
  const char* name;
  veldos::Call call;
  Moment when;
  int err;  // 0: the write comes back short (and succeeds)
  int status;
  std::string errors;  // standard error of the run
};

// gtest names a failing case by this, not by its bytes.
void PrintTo(const ArchiveFault& c, std::ostream* out) { *out << c.name; }

// A FaultEnv that can also refuse the one open of a run that creates a file
// (the archive's temporary file), whichever open it is: the pipeline opens
// its inputs on other threads at the same time.
class ArchiveFaultEnv : public veldos::FaultEnv {
 public:
  void RefuseCreatingOpen(int err) { refuseCreate_ = err; }
  int OpenAt(int dirFd, const char* path, int flags, mode_t mode) override {
    if (refuseCreate_ != 0 && (flags & O_CREAT) != 0) {
      errno = refuseCreate_;
      return -1;
    }
    return FaultEnv::OpenAt(dirFd, path, flags, mode);
  }

 private:
  int refuseCreate_ = 0;
};

// Standard error of the process, into a string, while it lives.
class StderrCapture {
 public:
  StderrCapture() {
    fflush(stderr);
    saved_ = dup(2);
    captured_ = dup(fileno(veldtest::FileHolder(tmpfile()).get()));
    dup2(captured_, 2);
  }
  std::string Take() {
    fflush(stderr);
    dup2(saved_, 2);
    std::string text;
    char buf[4096];
    ssize_t n;
    lseek(captured_, 0, SEEK_SET);
    while ((n = read(captured_, buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));
    return text;
  }
  ~StderrCapture() {
    dup2(saved_, 2);
    close(saved_);
    close(captured_);
  }

 private:
  int saved_ = -1;
  int captured_ = -1;
};

std::string LogText(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string text;
  while (text.size() < size)
    text += "Dec 23 18:00:00 nas kernel: md2: " + std::to_string(rng()) + "\n";
  text.resize(size);
  return text;
}

// The builder with the device's options; its status, and its standard
// error in *errors.
int Build(veldos::Env* env, std::string* errors) {
  veldzip::ZipOptions options;
  std::string parseError;
  EXPECT_TRUE(veldzip::ParseZipOptions(
      {"-q", "-9", "-UN=UTF8", "-E", "-yf", "-r", kArchive, kSource}, &options, &parseError));
  veldzip::ArchiveBuilder builder(options);
  StderrCapture capture;
  veldos::ScopedEnv use(env);
  int status = builder.Run();
  *errors = capture.Take();
  return status;
}

class ZipFaultTest : public ::testing::TestWithParam<ArchiveFault> {
 protected:
  void SetUp() override {
    veldtest::RemoveAll(kWork);
    ziptest::SetZipThreads(0);      // all cores, and no settings file read
    unsetenv("VELD_ZIP_PROGRESS");  // its writes would count as archive writes
    // Most reads and writes belong to one file of many pieces.
    veldtest::WriteFile(kSource + "/logs/boot", LogText(3000, 1));
    veldtest::WriteFile(kSource + "/logs/messages", LogText(16 * kPiece, 2), 0640);
    veldtest::WriteFile(kSource + "/logs/zlast", LogText(5000, 3));
    ASSERT_EQ(0, symlink("messages", (kSource + "/logs/latest").c_str()));
    veldtest::MakeDirs(kOut);
    std::string errors;
    ASSERT_EQ(0, Build(&clean_, &errors)) << errors;
    reference_ = veldtest::ReadFile(kArchive);
    ASSERT_EQ(0, unlink(kArchive.c_str()));
  }

  // Sets up `faults` for the case, from the clean run's counts.
  void Inject(const ArchiveFault& c, ArchiveFaultEnv* faults) {
    int total = clean_.Count(c.call);
    ASSERT_GE(total, c.when == Moment::kMiddle ? 3 : 1) << "the clean run makes too few calls";
    int nth = c.when == Moment::kMiddle ? total / 2 : 1;
    if (c.when == Moment::kCreatingOpen) {
      faults->RefuseCreatingOpen(c.err);
    } else if (c.err == 0) {
      faults->ShortWrite(nth, 7);
    } else {
      faults->Fail(c.call, nth, c.err);
    }
  }

  veldos::FaultEnv clean_;  // counts the calls of a run without faults
  std::string reference_;   // the archive of that run
};

TEST_P(ZipFaultTest, EndsAsReportedAndLeavesNothingHalfWritten) {
  const ArchiveFault& c = GetParam();
  const std::string old = "an archive from before\n";
  for (bool oldArchive : {false, true}) {
    SCOPED_TRACE(oldArchive ? "over an old archive" : "no archive before");
    if (oldArchive) veldtest::WriteFile(kArchive, old, 0640);
    ArchiveFaultEnv faults;
    ASSERT_NO_FATAL_FAILURE(Inject(c, &faults));
    std::string errors;
    EXPECT_EQ(c.status, Build(&faults, &errors));
    EXPECT_EQ(c.errors, errors);
    // (Compared as booleans: a failure would print the whole archive.)
    if (c.status == veldzip::kZipOk) {
      EXPECT_TRUE(veldtest::ReadFile(kArchive) == reference_) << "not the archive of a clean run";
    } else if (oldArchive) {
      EXPECT_TRUE(veldtest::ReadFile(kArchive) == old) << "the old archive was changed";
    } else {
      EXPECT_FALSE(veldtest::Exists(kArchive));
    }
    // Nothing else: no temporary file beside the archive.
    EXPECT_EQ(oldArchive || c.status == veldzip::kZipOk ? std::vector<std::string>{"bundle.zip"}
                                                        : std::vector<std::string>{},
              ziptest::Listing(kOut));
    veldtest::RemoveAll(kArchive);
  }
}

const std::string kCannotWrite = "zip error: could not write " + kArchive + ": ";

const ArchiveFault kArchiveFaults[] = {
    {"no space left on the first archive write", veldos::Call::kWrite, Moment::kFirst, ENOSPC,
     veldzip::kZipCannotWrite, kCannotWrite + "Write error: No space left on device\n"},
    {"no space left in the middle of the archive", veldos::Call::kWrite, Moment::kMiddle, ENOSPC,
     veldzip::kZipCannotWrite, kCannotWrite + "Write error: No space left on device\n"},
    {"a short write is carried on", veldos::Call::kWrite, Moment::kMiddle, 0, veldzip::kZipOk, ""},
    {"I/O error reading an input", veldos::Call::kRead, Moment::kMiddle, EIO,
     veldzip::kZipCannotWrite,
     "zip error: could not read (Input/output error): " + kSource + "/logs/messages\n" +
         kCannotWrite + "Read error: Input/output error\n"},
    {"I/O error on the commit's sync", veldos::Call::kFsync, Moment::kFirst, EIO,
     veldzip::kZipCannotWrite, kCannotWrite + "Write error: Input/output error\n"},
    {"temporary file refused", veldos::Call::kOpen, Moment::kCreatingOpen, EACCES,
     veldzip::kZipCannotWrite,
     kCannotWrite + "Failure to create temporary file: Permission denied\n"},
};

INSTANTIATE_TEST_SUITE_P(Faults, ZipFaultTest, ::testing::ValuesIn(kArchiveFaults),
                         [](const ::testing::TestParamInfo<ArchiveFault>& info) {
                           return veldtest::CaseName(info.param.name);
                         });

}  // namespace
