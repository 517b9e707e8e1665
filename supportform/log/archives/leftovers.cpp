/*
 * Ties archives to their work directories by name, lists those directories, and sizes or removes a
 * tree. The process id that ends the name is what BuilderAlive parses, so it needs a path that
 * IsWorkDirName accepts. Nothing is cached between calls, so a listed directory may be gone by the
 * time it is used.
 */
#include "log/archives/leftovers.h"

#include <errno.h>
#include <fts.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <syslog.h>
#include <veld/sys.h>

#include <algorithm>
#include <memory>

#include "log/archives/archive_name.h"
#include "log/archives/bundle_files.h"
#include "log/archives/log_names.h"
#include "module/frame/shared_names.h"
#include "veld/os/fd.h"

namespace supportform::logs {
namespace {

const size_t kSuffixLength = sizeof(kArchiveSuffix) - 1;

}  // namespace

// Cuts the suffix length unchecked, so the path must end in ".zip":
// /volume1/@tmp/SupportFormAttach812.zip gives /volume1/@tmp/SupportFormAttach812.
std::string WorkDirOfArchive(const std::string& archive) {
  return archive.substr(0, archive.size() - kSuffixLength);
}

std::string ArchiveOfWorkDir(const std::string& workDir) { return workDir + kArchiveSuffix; }

bool IsWorkDirName(const std::string& resolved) {
  return IsServableArchive(ArchiveOfWorkDir(resolved));
}

std::vector<std::string> ListWorkDirs() {
  std::vector<std::string> dirs;
  for (const std::string& base : ArchiveBases()) {
    for (const std::string& name : veldos::EntryNames(base)) {
      std::string path = base + "/" + name;
      struct stat st;
      // lstat, unlike stat, reports a link as a link, which S_ISDIR then turns away.
      if (!IsWorkDirName(path) || lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      // As for archives: what another user planted in a base is not ours to
      // list or remove.
      std::string foreign = ForeignOwnership(path);
      if (!foreign.empty()) {
        syslog(LOG_ERR, "work directory %s left out: not the device's own (%s)", path.c_str(),
               foreign.c_str());
        continue;
      }
      dirs.push_back(path);
    }
  }
  std::sort(dirs.begin(), dirs.end());
  return dirs;
}

bool BuilderAlive(const std::string& workDir) {
  const char* digits = workDir.c_str() + workDir.rfind(kArchiveStem) + sizeof(kArchiveStem) - 1;
  char* end = nullptr;
  errno = 0;
  long long pid = strtoll(digits, &end, 10);
  // Zero or a negative number would make kill address process groups; these, overflow and trailing
  // text count as no living builder.
  if (errno != 0 || *end != '\0' || pid <= 1 || pid > 0x3fffffff) return false;
  // Signal 0 delivers nothing and only tests for existence; EPERM means the process exists but may
  // not be signalled.
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

long long TreeBytes(const std::string& dir) {
  std::string root = dir;
  char* roots[] = {&root[0], nullptr};
  std::unique_ptr<FTS, int (*)(FTS*)> walk(fts_open(roots, FTS_PHYSICAL | FTS_NOCHDIR, nullptr),
                                           fts_close);
  if (!walk) return 0;
  long long bytes = 0;
  while (FTSENT* entry = fts_read(walk.get())) {
    if (entry->fts_info == FTS_F && S_ISREG(entry->fts_statp->st_mode)) {
      bytes += entry->fts_statp->st_size;
    }
  }
  return bytes;
}

int RemoveTree(const std::string& dir) {
  if (VLIBCExecl(supportform::kRemoveProgram, VLIBC_EXEC_QUIET, "-rf", dir.c_str(), (char*)NULL) !=
      0) {
    return -1;
  }
  struct stat st;
  // Success also needs the path itself to be gone, not just a zero exit status.
  return lstat(dir.c_str(), &st) == 0 ? -1 : 0;
}

}  // namespace supportform::logs
