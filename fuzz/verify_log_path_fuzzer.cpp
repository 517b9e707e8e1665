// Log download's path check on a real tree of archives, look-alikes and
// links (made inside veld-sandbox only): whatever the requested text, a path
// that passes is the request's resolved path and names a bundle archive,
// and every request that resolves to an archive passes.
#include <fcntl.h>
#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fuzz_check.h"
#include "log/archives/archive_name.h"
#include "log/download.h"

namespace {

void MakeDirs(const std::string& path) {
  for (size_t at = 1; at != std::string::npos; at = path.find('/', at + 1))
    mkdir(path.substr(0, at).c_str(), 0700);
  mkdir(path.c_str(), 0700);
}

void Touch(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd >= 0) close(fd);
}

// Archives in every base, the raw work directory of a collection, an
// upload bundle, and links that lead in and out of the bases.
void LayTree() {
  for (const char* base : {"/tmp/@tmp", "/root/@tmp", "/volume1/@tmp", "/volume12/@tmp"})
    MakeDirs(base);
  Touch("/tmp/@tmp/SupportFormAttach1.zip");
  Touch("/root/@tmp/SupportFormAttach22.zip");
  Touch("/volume1/@tmp/SupportFormAttach333.zip");
  Touch("/volume12/@tmp/SupportFormAttach4.zip");
  MakeDirs("/volume1/@tmp/SupportFormAttach5/txo");
  Touch("/volume1/@tmp/SupportFormAttach5/txo/messages");
  MakeDirs("/volume1/@tmp/SupportFormUpload6");
  Touch("/volume1/@tmp/SupportFormUpload6/debug.dat");
  MakeDirs("/volume1/@tmp/SupportFormAttachEvil");
  Touch("/volume1/@tmp/SupportFormAttachEvil/x");
  symlink("/etc/passwd", "/tmp/@tmp/SupportFormAttach7.zip");
  symlink("/volume1/@tmp/SupportFormAttach333.zip", "/tmp/@tmp/SupportFormAttach8.zip");
  symlink("/volume1/@tmp", "/tmp/@tmp/v");
  symlink("/", "/tmp/@tmp/root");
  symlink("loop", "/tmp/@tmp/loop");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (access("/run/veld-sandbox", F_OK) != 0) {
    fprintf(stderr,
            "verify_log_path_fuzzer lays files below / and runs inside veld-sandbox only\n");
    exit(2);
  }
  LayTree();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path(reinterpret_cast<const char*>(data), size);
  std::optional<std::string> verified = VerifyLogPath(path);
  char resolved[PATH_MAX];
  const bool resolves = realpath(path.c_str(), resolved) != nullptr;
  if (verified) {
    FUZZ_CHECK(resolves);
    FUZZ_CHECK(*verified == resolved);
    FUZZ_CHECK(supportform::logs::IsServableArchive(*verified));
  } else {
    FUZZ_CHECK(!resolves || !supportform::logs::IsServableArchive(resolved));
  }
  return 0;
}
