// Reading installed packages' INFO files under /var/packages, with real
// files, links and paths that lead out of the package's own directory.
#include "module/package_info.h"

#include <syslog.h>
#include <unistd.h>

#include <string>

#include "harness.h"

namespace {

// Installs small packages under /var/packages and reads values back from their INFO files. One
// group of cases checks that a file is read only if its path is already in resolved form, which
// rules out links, doubled slashes and ".." steps; the other checks the order in which display
// names are tried. A failed read must leave the caller's string as it was, so each case starts
// from a known text and compares it afterwards.
class PackageInfoTest : public veldtest::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    // Clears what a run that ended before TearDown may have left behind.
    veldtest::RemoveAll(kOutsideDir);
    // LogCenter is given no displayname, which the display name test needs for its failing case.
    InstallPackage("LogCenter", {{"log_collector", "/var/packages/LogCenter/collect.sh"}});
    InstallPackage("Bare", {{"displayname", "Bare"}});
    // A package whose INFO is a link to another package's INFO.
    veldtest::MakeDirs("/var/packages/Linked");
    ASSERT_EQ(symlink("/var/packages/LogCenter/INFO", "/var/packages/Linked/INFO"), 0);
  }
  void TearDown() override {
    veldtest::RemoveAll(kOutsideDir);
    DeviceTest::TearDown();
  }

  static constexpr const char* kOutsideDir = "/veldtest-outside";
};

TEST_F(PackageInfoTest, ReadsOnlyThePackagesOwnInfoFile) {
  // A missing file or key fails silently, while a file that exists under a different resolved path
  // also logs both paths. "LogCenter/" leads to the right file, but its path holds a double slash
  // that the resolved one lacks, so it is refused too.
  struct Case {
    const char* name;
    const char* id;
    bool outsideInfo;  // an INFO file at /veldtest-outside/INFO
    int result;
    const char* value;    // after the call; it starts as "abc"
    const char* message;  // "" when nothing may be logged
  };
  const Case cases[] = {
      {"own file", "LogCenter", false, 0, "/var/packages/LogCenter/collect.sh", ""},
      {"key missing", "Bare", false, -1, "abc", ""},
      {"no such package", "Nothing", false, -1, "abc", ""},
      {"INFO is a link", "Linked", false, -1, "abc",
       "info_path & realpath differ, /var/packages/Linked/INFO /var/packages/LogCenter/INFO"},
      {"extra slash", "LogCenter/", false, -1, "abc",
       "info_path & realpath differ, /var/packages/LogCenter//INFO /var/packages/LogCenter/INFO"},
      {"dot dot, nothing there", "../../veldtest-outside", false, -1, "abc", ""},
      {"dot dot to a file", "../../veldtest-outside", true, -1, "abc",
       "info_path & realpath differ, /var/packages/../../veldtest-outside/INFO "
       "/veldtest-outside/INFO"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The two ".." cases use the same id and differ only in whether this file exists, so it is
    // removed before each case.
    veldtest::RemoveAll(kOutsideDir);
    if (c.outsideInfo)
      veldtest::WriteFile(std::string(kOutsideDir) + "/INFO", "log_collector=\"x\"\n");
    Log().Clear();
    std::string value = "abc";
    EXPECT_EQ(ReadPackageInfoKey(c.id, value, "log_collector"), c.result);
    EXPECT_EQ(value, c.value);
    if (c.message[0] == '\0') {
      EXPECT_TRUE(Log().Lines().empty()) << Log().Dump();
    } else {
      EXPECT_EQ(Log().FindUnit("main", c.message).size(), 1u) << Log().Dump();
      for (const veldtest::LogLine& line : Log().FindUnit("main", c.message)) {
        EXPECT_EQ(line.severity, LOG_ERR);
      }
    }
  }
}

TEST_F(PackageInfoTest, DisplayNameInTheUsersLanguageFirst) {
  InstallPackage("Photo", {{"displayname_ger", "Fotos"}, {"displayname", "Photos"}});
  // The name for the user's language comes first, then the plain displayname. "fre" has no entry
  // of its own and gets "Photos"; with neither key the call returns -1 and the name stays "old".
  struct Case {
    const char* id;
    const char* lang;
    int result;
    const char* name;  // it starts as "old"
  };
  const Case cases[] = {
      {"Photo", "ger", 0, "Fotos"},
      {"Photo", "fre", 0, "Photos"},
      {"Bare", "ger", 0, "Bare"},
      {"LogCenter", "enu", -1, "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " " + c.lang);
    std::string name = "old";
    EXPECT_EQ(GetPackageDisplayName(c.id, c.lang, name), c.result);
    EXPECT_EQ(name, c.name);
  }
  // A missing name is an ordinary result, so none of the cases may log anything.
  EXPECT_TRUE(Log().Lines().empty()) << Log().Dump();
}

}  // namespace
