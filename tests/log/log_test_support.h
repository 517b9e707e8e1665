// Small helpers shared by the log and performance tests.
#ifndef LOG_TEST_SUPPORT_H_
#define LOG_TEST_SUPPORT_H_

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace logtest {

// The file entries (directories left out) of a zip archive, sorted, as
// Debian's unzip lists them.
inline std::vector<std::string> ZipFileEntries(const std::string& archive) {
  std::string out;
  int status = veldtest::RunProgram({"/usr/bin/unzip", "-Z1", archive}, &out);
  EXPECT_EQ(0, status) << "unzip -Z1 " << archive;
  std::vector<std::string> entries;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() != '/') entries.push_back(line);
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

// One entry's contents, through unzip -p.
inline std::string ZipEntryText(const std::string& archive, const std::string& entry) {
  std::string out;
  veldtest::RunProgram({"/usr/bin/unzip", "-p", archive, entry}, &out);
  return out;
}

// True when some captured syslog text contains `part`.
inline bool LogContains(const std::string& part) {
  for (const std::string& text : veldtest::Syslog().Texts()) {
    if (text.find(part) != std::string::npos) return true;
  }
  return false;
}

// A file bind-mounted over `target` (the test runs as root in the sandbox's
// own mount namespace) for the length of the scope.
class BindMount {
 public:
  BindMount(const std::string& source, const std::string& target) : target_(target) {
    mounted_ = mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
    EXPECT_TRUE(mounted_) << "bind " << source << " over " << target;
  }
  ~BindMount() {
    if (mounted_) umount2(target_.c_str(), MNT_DETACH);
  }
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;

 private:
  std::string target_;
  bool mounted_ = false;
};

}  // namespace logtest

#endif  // LOG_TEST_SUPPORT_H_
