// The log filters: the app_list of get and the method set_log_gen.
#include <sys/stat.h>
#include <unistd.h>

#include "module/SupportForm.h"
#include "service_fixture.h"

namespace servicetest {
namespace {

// One test writes this file to give the performance entry a name, and another removes it to see
// that name turn empty.
const char kStringsEnu[] = "/usr/veld/veldman/webman/texts/enu/strings";

// Builds one expected app_list element. The tests compare whole JSON values, so an extra or
// missing member fails as surely as a wrong one.
Json::Value Source(const std::string& id, const std::string& name, bool enable) {
  Json::Value element(Json::objectValue);
  element["id"] = id;
  element["name"] = name;
  element["enable"] = enable;
  return element;
}

// Lets a test notice that a file was replaced: a new file moved over the path brings another inode
// number, while an edit in place would go unnoticed. Gives 0 when lstat fails, so a file that
// vanished also counts as changed.
ino_t InodeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class LogFiltersTest : public ServiceTest {
 protected:
  // The log_collector key makes the package a log package, and the display name keeps it from
  // being left out of the list.
  void InstallLogPackage(const std::string& id) {
    InstallPackage(id, {{"log_collector", "x"}, {"displayname", id + " name"}});
  }
  Json::Value AppList(const std::string& lang) {
    VELD::RequestContext context;
    context.language = lang;
    auto result =
        veldtest::CallHandler(SupportFormServiceGet, Json::Value(Json::objectValue), context);
    return result->response.GetData()["app_list"];
  }
};

// Each package left out fails for one reason: beta has no log key, gamma no display name, mu none
// for "enu" and no plain fallback, .hidden starts with a dot, delta's INFO is a symlink, README is
// no directory. alpha qualifies by log_whitelist, zeta by log_collector.
TEST_F(LogFiltersTest, AppListPerformanceFirstThenLogPackagesSorted) {
  // The same key stands first in another section, so a lookup that ignored section names would
  // answer "Wrong section".
  veldtest::WriteFile(kStringsEnu,
                      "[other]\nperformance=\"Wrong section\"\n"
                      "[rsrcmonitor]\ncpu=\"CPU\"\nperformance=\"Performance\"\n");
  InstallPackage("zeta",
                 {{"log_collector", "/var/packages/zeta/collect"}, {"displayname", "Zeta"}});
  InstallPackage("alpha", {{"log_whitelist", "/var/log/alpha.log"},
                           {"displayname_enu", "Alpha EN"},
                           {"displayname", "Alpha"}});
  InstallPackage("beta", {{"displayname", "Beta"}});
  InstallPackage("gamma", {{"log_collector", "x"}});
  InstallPackage("mu", {{"log_collector", "x"}, {"displayname_ger", "Mu DE"}});
  InstallPackage(".hidden", {{"log_collector", "x"}, {"displayname", "Hidden"}});
  InstallPackage("delta", {{"displayname", "Delta"}});
  veldtest::RemoveAll("/var/packages/delta/INFO");
  // The link leads to a complete INFO of a log package, so following it would add a second entry
  // named "Zeta".
  ASSERT_EQ(symlink("/var/packages/zeta/INFO", "/var/packages/delta/INFO"), 0);
  veldtest::WriteFile("/var/packages/README", "a file, not a package\n");
  // Only "yes" enables a source: "maybe" leaves alpha disabled, and filter_beta does not bring
  // beta into the list.
  SetInfo("filter_performance", "yes");
  SetInfo("filter_zeta", "yes");
  SetInfo("filter_alpha", "maybe");
  SetInfo("filter_beta", "yes");

  Json::Value enu(Json::arrayValue);
  enu.append(Source("performance", "Performance", true));
  enu.append(Source("alpha", "Alpha EN", false));
  enu.append(Source("zeta", "Zeta", true));
  // alpha has no German name and falls back to its plain displayname, while mu appears because
  // displayname_ger exists.
  Json::Value ger(Json::arrayValue);
  ger.append(Source("performance", "", true));  // no German strings file
  ger.append(Source("alpha", "Alpha", false));
  ger.append(Source("mu", "Mu DE", false));
  ger.append(Source("zeta", "Zeta", true));
  EXPECT_EQ(AppList("enu"), enu) << AppList("enu").toStyledString();
  EXPECT_EQ(AppList("ger"), ger) << AppList("ger").toStyledString();
}

TEST_F(LogFiltersTest, AppListWithoutPackages) {
  veldtest::RemoveAll(kStringsEnu);
  Json::Value only(Json::arrayValue);
  only.append(Source("performance", "", false));
  EXPECT_EQ(AppList("enu"), only) << "empty /var/packages";
  veldtest::RemoveAll("/var/packages");
  veldtest::WriteFile("/var/packages", "not a directory\n");
  EXPECT_EQ(AppList("enu"), only) << "/var/packages not a directory";
  // Puts an empty directory back, so that the plain file does not outlive this test.
  veldtest::RemoveAll("/var/packages");
  veldtest::MakeDirs("/var/packages");
}

// A filter is written only when the wanted state differs from whether the stored value is "yes".
// With "maybe" stored, false matches and the odd value stays, while true differs and stores "yes".
// filter_txo is the exception: it is written whenever it is given, even if nothing changes.
TEST_F(LogFiltersTest, SetLogGenTouchesOnlyTheNamedFilters) {
  // Expected values afterwards; null: absent.
  typedef std::map<std::string, const char*> Keys;
  // Neither of the last two keys belongs to a log package: plain is installed without a log key,
  // and ghost is not installed at all.
  const Keys initial = {{"filter_txo", "yes"},     {"filter_performance", "yes"},
                        {"filter_alpha", "maybe"}, {"filter_zeta", nullptr},
                        {"filter_plain", nullptr}, {"filter_ghost", nullptr}};
  struct Case {
    const char* name;
    const char* params;
    bool rewritten;  // the settings file was written
    Keys changed;    // keys that differ from `initial`
  } cases[] = {
      {"no parameters", "{}", false, {}},
      {"performance already on", R"({"filter_performance": true})", false, {}},
      {"txo already on is written again", R"({"filter_txo": true})", true, {}},
      {"txo off", R"({"filter_txo": false})", true, {{"filter_txo", "no"}}},
      {"performance off", R"({"filter_performance": false})", true, {{"filter_performance", "no"}}},
      {"odd value kept when set off", R"({"filter_alpha": false})", false, {}},
      {"odd value replaced when set on",
       R"({"filter_alpha": true})",
       true,
       {{"filter_alpha", "yes"}}},
      {"absent key set off stays absent", R"({"filter_zeta": false})", false, {}},
      {"absent key set on", R"({"filter_zeta": true})", true, {{"filter_zeta", "yes"}}},
      {"not log packages and other names ignored",
       R"({"filter_plain": true, "filter_ghost": true, "enable_support_channel": true,
           "filter_": true})",
       false,
       {}},
      {"wrong JSON type counts as false",
       R"({"filter_performance": "yes", "filter_zeta": 1})",
       true,
       {{"filter_performance", "no"}}},
  };
  for (const Case& c : cases) {
    SetUp();  // a fresh device for every case
    InstallLogPackage("alpha");
    InstallLogPackage("zeta");
    InstallPackage("plain", {{"displayname", "Plain"}});
    for (const auto& kv : initial) {
      if (kv.second) SetInfo(kv.first, kv.second);
    }
    // Taken after the last SetInfo and before the handler runs, so that the preparation cannot
    // pass for a write by the handler.
    const ino_t before = InodeOf(kInfoConf);
    auto result = veldtest::CallHandler(SupportFormServiceSetLogGen, veldtest::ParseJson(c.params));
    EXPECT_TRUE(result->response.IsSuccess()) << c.name;
    EXPECT_TRUE(result->response.GetData().isNull()) << c.name;
    EXPECT_EQ(InodeOf(kInfoConf) != before, c.rewritten) << c.name;
    // Starting from all the initial keys means that a key the row does not list is checked to be
    // unchanged.
    Keys expected = initial;
    for (const auto& kv : c.changed) expected[kv.first] = kv.second;
    for (const auto& kv : expected) {
      // Null has to be sorted out first, because comparing a std::string with a null char pointer
      // is undefined.
      if (kv.second == nullptr) {
        EXPECT_FALSE(HasInfo(kv.first)) << c.name << ": " << kv.first;
      } else {
        EXPECT_EQ(GetInfo(kv.first), kv.second) << c.name << ": " << kv.first;
      }
    }
    EXPECT_TRUE(Runs(relay_).empty()) << c.name << ": the channel is not touched";
  }
}

// Filters are written one after another without rollback: txo and alpha keep their new values, the
// refused key ends the call, and zeta is never reached.
TEST_F(LogFiltersTest, SetLogGenStopsAtTheFailingWrite) {
  InstallLogPackage("alpha");
  InstallLogPackage("zeta");
  // A line break in the id gives a filter key the settings file refuses; it
  // sorts between alpha and zeta.
  InstallLogPackage("b\nx");
  // In the raw string the backslash and n reach the JSON parser as they are, and it turns them
  // into the same line break that the C++ literal above put into the package id.
  auto result = veldtest::CallHandler(
      SupportFormServiceSetLogGen,
      veldtest::ParseJson(R"({"filter_txo": true, "filter_alpha": true, "filter_b\nx": true,
                              "filter_zeta": true})"));
  EXPECT_FALSE(result->response.IsSuccess());
  EXPECT_EQ(result->response.GetErrorCode(), SF_ERR_FAILED);
  EXPECT_TRUE(result->response.GetErrorData().isNull());
  EXPECT_EQ(GetInfo("filter_txo"), "yes");
  EXPECT_EQ(GetInfo("filter_alpha"), "yes");
  EXPECT_FALSE(HasInfo("filter_zeta"));
}

}  // namespace
}  // namespace servicetest
