// VolumeAvailGet: the first described volume with the requested free space.
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <sstream>
#include <string>
#include <vector>

#include "internal.h"
#include "veld/os/env.h"

namespace veldsys {
namespace {

struct VolumeEntry {
  int number;
  int typeCode;
};

// Parses the "volumes" fact, "1:1 2:4": number and type code per volume in
// search order. False on a malformed entry.
bool ParseVolumes(const std::string& text, std::vector<VolumeEntry>* out) {
  std::istringstream words(text);
  std::string word;
  while (words >> word) {
    VolumeEntry entry;
    char tail = '\0';
    if (sscanf(word.c_str(), "%d:%d%c", &entry.number, &entry.typeCode, &tail) != 2 ||
        entry.number < 0) {
      return false;
    }
    out->push_back(entry);
  }
  return true;
}

// A volume's mount path is a file system of its own, not a plain directory
// of the root file system.
bool IsMounted(const char* mountPath) {
  struct stat volume, root;
  return stat(mountPath, &volume) == 0 && S_ISDIR(volume.st_mode) && stat("/", &root) == 0 &&
         volume.st_dev != root.st_dev;
}

}  // namespace
}  // namespace veldsys

extern "C" {

int VolumeAvailGet(int /*reserved*/, unsigned long long bytes, VELD_VOLUME_INFO* record, int* index,
                   int /*flags*/) {
  if (record == nullptr) return VELD_FAIL(VLIBC_ERR_BAD_PARAMETER);
  std::string text;
  switch (veldsys::LookupKey(VELD_DEFAULTS_INFO_CONF, "volumes", &text)) {
    case veldsys::Lookup::kUnreadable:
      return VELD_FAIL_ON(VLIBC_ERR_FILE_OPEN, VELD_DEFAULTS_INFO_CONF);
    case veldsys::Lookup::kAbsent:
      return 0;  // a device without volumes
    case veldsys::Lookup::kFound:
      break;
  }
  std::vector<veldsys::VolumeEntry> volumes;
  if (!veldsys::ParseVolumes(text, &volumes)) return VELD_FAIL(VLIBC_ERR_BAD_VALUE);

  for (size_t i = 0; i < volumes.size(); ++i) {
    VELD_VOLUME_INFO info;
    memset(&info, 0, sizeof(info));
    info.volumeNumber = volumes[i].number;
    info.typeCode = volumes[i].typeCode;
    snprintf(info.szMountPath, sizeof(info.szMountPath), "/volume%d", volumes[i].number);
    if (!veldsys::IsMounted(info.szMountPath)) continue;  // its space would be the root's
    struct statfs fs;
    if (veldos::CurrentEnv().Statfs(info.szMountPath, &fs) != 0) continue;
    info.bytesAvail =
        static_cast<unsigned long long>(fs.f_bavail) * static_cast<unsigned long long>(fs.f_bsize);
    if (info.bytesAvail < bytes) continue;
    *record = info;
    if (index != nullptr) *index = static_cast<int>(i);
    return 1;
  }
  return 0;
}

}  // extern "C"
