#include "log/archive.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <syslog.h>
#include <unistd.h>
#include <veld/sys.h>

#include "log/archives/base_space.h"
#include "log/archives/log_names.h"
#include "module/outcomes/failure_cause.h"
#include "module/sf_log.h"

namespace supportform::logs {
namespace {

bool IsDataVolumeType(int typeCode) {
  return typeCode == 1 || typeCode == 2 || typeCode == 3 || typeCode == 7;
}

const char* ErrorFileText() {
  const char* file = VLIBCErrorGetFile();
  return file ? file : "";
}

// Enters a directory for the length of one zip run and returns to the
// directory the process was in. The change is process-wide, and the
// process is a task's own (the collect's polling task, the upload's send):
// bundles are built only there, never in the worker that serves requests.
class WorkingDirectoryScope {
 public:
  explicit WorkingDirectoryScope(const std::string& dir) {
    if (!getcwd(saved_, sizeof(saved_))) {
      SF_LOG("getcwd failed when compress archive, errmsg = %m");
      return;
    }
    entered_ = chdir(dir.c_str()) == 0;
  }
  ~WorkingDirectoryScope() {
    if (entered_ && chdir(saved_) != 0) {
      SF_LOG("failed to chdir to original path [%s], errmsg = %m", saved_);
    }
  }
  WorkingDirectoryScope(const WorkingDirectoryScope&) = delete;
  WorkingDirectoryScope& operator=(const WorkingDirectoryScope&) = delete;

  bool Entered() const { return entered_; }

 private:
  char saved_[4096] = {0};
  bool entered_ = false;
};

// Archives and work areas are for their owner only: files zip creates get
// mode 0600 while the scope lasts.
class OwnerOnlyUmask {
 public:
  OwnerOnlyUmask() : saved_(umask(077)) {}
  ~OwnerOnlyUmask() { umask(saved_); }
  OwnerOnlyUmask(const OwnerOnlyUmask&) = delete;
  OwnerOnlyUmask& operator=(const OwnerOnlyUmask&) = delete;

 private:
  mode_t saved_;
};

int RunZip(int optionWord, const std::string& dst, const char* source) {
  return VLIBCExecl(kZipProgram, optionWord, "-q", "-9", "-UN=UTF8", "-E", "-yf", "-r", dst.c_str(),
                    source, (char*)NULL);
}

}  // namespace
}  // namespace supportform::logs

using namespace supportform::logs;

int CheckFreeSpace(const std::string& path) {
  struct statfs64 fs;
  if (statfs64(path.c_str(), &fs) != 0) {
    syslog(LOG_ERR, "%s faild", path.c_str());
    return -1;
  }
  unsigned long long avail =
      static_cast<unsigned long long>(fs.f_bavail) * static_cast<unsigned long long>(fs.f_bsize);
  if (avail >= static_cast<unsigned long long>(kBundleSpaceThreshold)) return 0;
  syslog(LOG_ERR, "%s size = %llu < %d", path.c_str(), avail, kBundleSpaceThreshold);
  return -1;
}

int GetAttachTmpDir(std::string& out) {
  VELD_VOLUME_INFO volume;
  memset(&volume, 0, sizeof(volume));
  int index = -1;
  std::string candidate;
  if (VolumeAvailGet(0, kBundleSpaceThreshold, &volume, &index, 0) == 1 &&
      IsDataVolumeType(volume.typeCode)) {
    candidate = volume.szMountPath;
  } else if (CheckFreeSpace(kFallbackBaseRoot) == 0) {
    candidate = kFallbackBaseRoot;
  } else if (CheckFreeSpace(kFallbackBaseTmp) == 0) {
    candidate = kFallbackBaseTmp;
  } else {
    SF_LOG("cant find enough space to attach log");
    Json::Value details(Json::objectValue);
    details["needed"] = kBundleSpaceThreshold;
    details["bases"] = BaseSpaces();
    supportform::outcomes::NoteCause("no_space", details);
    return -1;
  }
  char base[4096] = {0};
  snprintf(base, sizeof(base), "%s%s", candidate.c_str(), kBaseDirSuffix);
  out = base;
  return 0;
}

int CompressArchive(const std::string& dst, const std::string& src) {
  // lstat, not access(): a dangling link left at dst is removed as well, so
  // zip never writes through it.
  struct stat old;
  if (lstat(dst.c_str(), &old) == 0 && remove(dst.c_str()) != 0) {
    SF_LOG("remove strDstPath : %s fail %m", dst.c_str());
  }

  OwnerOnlyUmask ownerOnly;
  int ret;
  {
    WorkingDirectoryScope inSource(src);
    if (inSource.Entered()) {
      ret = RunZip(VLIBC_EXEC_KEEP, dst, "./");
    } else {
      ret = RunZip(VLIBC_EXEC_QUIET, dst, src.c_str());
    }
  }
  if (ret != 0) {
    SF_LOG("fail to zip attachment %s, ret = [%d][0x%04X %s:%d]", dst.c_str(), ret, VLIBCErrGet(),
           ErrorFileText(), VLIBCErrorGetLine());
    // A full file system is the usual reason: say how much room is left.
    Json::Value details(Json::objectValue);
    std::string dir = dst.substr(0, dst.find_last_of('/'));
    details["path"] = dir;
    details["free"] = static_cast<Json::Int64>(FreeBytesAt(dir));
    supportform::outcomes::NoteCause("compress", details);
    return -1;
  }
  return 0;
}
