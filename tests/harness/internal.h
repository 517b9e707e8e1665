// Pieces shared by the harness's own files.
#ifndef VELDTEST_INTERNAL_H_
#define VELDTEST_INTERNAL_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace veldtest {
namespace internal {

// Written by veld-sandbox on the device's fresh /run.
constexpr const char kSandboxMarker[] = "/run/veld-sandbox";
// Where stand-ins keep their records: outside every path a device uses.
constexpr const char kStandinRecordRoot[] = "/run/veldtest/standins";

std::vector<std::string> ListDir(const std::string& path);   // names, unsorted
void EmptyDir(const std::string& path, mode_t mode = 0755);  // rm -rf + mkdir
// Sets (or removes) one key of a key="value" file, keeping the other lines.
void SetSetting(const std::string& file, const std::string& key, const std::string& value,
                bool remove);
// The record directory of the stand-in at `path`.
std::string StandinRecordDir(const std::string& path);

}  // namespace internal
}  // namespace veldtest

#endif  // VELDTEST_INTERNAL_H_
