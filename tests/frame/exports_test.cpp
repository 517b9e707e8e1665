// The built module as the host sees it: its dynamic symbol table and the
// tables reached through dlopen.
#include <dlfcn.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "module/SupportForm.h"

namespace {

// Checks the built library from outside, in two ways. The output of nm gives the full set of
// exported names, which must match the expected set exactly, so an extra export fails as surely as
// a missing one. Loading the library with dlopen then gives access to its API table and error map,
// whose rows are compared one by one, with each handler pointer matched against the address dlsym
// finds for that name.
std::string ModulePath() { return veldtest::BuildDir() + "/lib/libwebapi-SupportForm.so"; }

// A new handler has to be added here and to the expected rows of the dispatch test, whose row
// count and end-row index change with it.
const char* const kHandlers[] = {
    "SupportFormServiceGet",       "SupportFormServiceSet",  "SupportFormServiceSetLogGen",
    "SupportFormGetParameter",     "SupportFormDownloadLog", "SupportFormCollectLog",
    "SupportFormCollectLogStatus", "SupportFormPolling",     "SupportFormUpload",
};

// The Itanium C++ name of `void name(VELD::APIRequest*, VELD::APIResponse*)`.
std::string MangledHandler(const std::string& name) {
  // dlsym needs the mangled name. For SupportFormUpload, 17 characters long, this gives
  // _Z17SupportFormUploadPN4VELD10APIRequestEPNS_11APIResponseE, where S_ stands for the VELD
  // namespace already named.
  return "_Z" + std::to_string(name.size()) + name + "PN4VELD10APIRequestEPNS_11APIResponseE";
}

// Names of the defined dynamic symbols, demangled, without the linker's own
// markers and version nodes.
std::set<std::string> ExportedNames() {
  std::string out;
  // EXPECT is used because an ASSERT cannot return from a function that has a result.
  EXPECT_EQ(veldtest::RunProgram({"/usr/bin/nm", "-DC", "--defined-only", ModulePath()}, &out), 0);
  const std::set<std::string> linkerOwn = {"_init", "_fini", "_edata", "_end", "__bss_start"};
  std::set<std::string> names;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    // "<address> <type> <name>", the name may hold blanks once demangled.
    std::istringstream fields(line);
    std::string address, type;
    fields >> address >> type;
    std::string name;
    // Reads the rest of the line instead of one word, because
    // "SupportFormUpload(VELD::APIRequest*, VELD::APIResponse*)" contains a blank. The separator
    // before the name is still there and is removed next.
    std::getline(fields, name);
    if (!name.empty() && name[0] == ' ') name.erase(0, 1);
    if (type == "A" || linkerOwn.count(name) != 0) continue;
    names.insert(name);
  }
  return names;
}

// Keeps the library loaded for as long as the object lives. Pointers obtained through Symbol, and
// the tables they lead to, must not be used after it is destroyed.
class Module {
 public:
  // RTLD_NOW resolves all functions at load time, so an unresolved one fails here and not at its
  // first call.
  Module() : handle_(dlopen(ModulePath().c_str(), RTLD_NOW | RTLD_LOCAL)) {}
  ~Module() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  void* Symbol(const std::string& name) const {
    return handle_ != nullptr ? dlsym(handle_, name.c_str()) : nullptr;
  }
  bool Loaded() const { return handle_ != nullptr; }

 private:
  void* handle_;
};

TEST(Exports, OnlyTablesAndHandlersLeaveTheLibrary) {
  std::set<std::string> expected = {"GetAPITable", "gTable", "gErrorCodeMap"};
  for (const char* handler : kHandlers) {
    expected.insert(std::string(handler) + "(VELD::APIRequest*, VELD::APIResponse*)");
  }
  EXPECT_EQ(ExportedNames(), expected);
}

TEST(Exports, ApiTableDispatchesEachRowToItsOwnHandler) {
  Module module;
  ASSERT_TRUE(module.Loaded()) << dlerror();
  using GetTable = const SUPPORTFORM_API_ROW* (*)();
  auto getTable = reinterpret_cast<GetTable>(module.Symbol("GetAPITable"));
  ASSERT_NE(getTable, nullptr);
  const SUPPORTFORM_API_ROW* table = getTable();
  // Repeated calls must return the same table, and the next check shows that it is gTable itself
  // and not a copy.
  EXPECT_EQ(getTable(), table);
  EXPECT_EQ(module.Symbol("gTable"), static_cast<const void*>(table));

  struct Row {
    const char* api;
    const char* method;
    const char* handler;
  };
  const Row expected[] = {
      {"VELD.Core.SupportForm.Service", "get", "SupportFormServiceGet"},
      {"VELD.Core.SupportForm.Service", "set", "SupportFormServiceSet"},
      {"VELD.Core.SupportForm.Service", "set_log_gen", "SupportFormServiceSetLogGen"},
      {"VELD.Core.SupportForm.Form", "get", "SupportFormGetParameter"},
      {"VELD.Core.SupportForm.Log", "download", "SupportFormDownloadLog"},
      {"VELD.Core.SupportForm.Log", "collect", "SupportFormCollectLog"},
      {"VELD.Core.SupportForm.Log", "status", "SupportFormCollectLogStatus"},
      {"VELD.Core.SupportForm.Log", "polling", "SupportFormPolling"},
      {"VELD.Core.SupportForm.Form", "upload", "SupportFormUpload"},
  };
  size_t rows = 0;
  // The limit of 20 ends the walk if the end row is missing. Rows beyond the expected ones are
  // still counted, so the check after the loop reports how many there really are.
  for (const SUPPORTFORM_API_ROW* row = table; row->szAPI != nullptr && rows < 20; ++row, ++rows) {
    if (rows >= sizeof(expected) / sizeof(expected[0])) continue;
    const Row& want = expected[rows];
    SCOPED_TRACE(std::string("row ") + std::to_string(rows + 1) + " " + want.handler);
    EXPECT_STREQ(row->szAPI, want.api);
    EXPECT_EQ(row->version, 1);
    EXPECT_STREQ(row->szMethod, want.method);
    void* handler = module.Symbol(MangledHandler(want.handler));
    ASSERT_NE(handler, nullptr);
    EXPECT_EQ(reinterpret_cast<void*>(row->handler), handler);
  }
  EXPECT_EQ(rows, 9u);
  // The walk stops on a null szAPI alone, so the other fields of the end row are checked here.
  const SUPPORTFORM_API_ROW& end = table[9];
  EXPECT_EQ(end.szAPI, nullptr);
  EXPECT_EQ(end.version, 0);
  EXPECT_EQ(end.szMethod, nullptr);
  EXPECT_EQ(end.handler, nullptr);
}

TEST(Exports, ErrorCodeMapHasItsThreeRows) {
  Module module;
  ASSERT_TRUE(module.Loaded()) << dlerror();
  auto map = static_cast<const SUPPORTFORM_ERROR_MAP_ROW*>(module.Symbol("gErrorCodeMap"));
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map[0].code, 0);
  EXPECT_STREQ(map[0].szKey, "");
  EXPECT_EQ(map[1].code, 1);
  EXPECT_STREQ(map[1].szKey, "support_center:error_attach_too_big");
  // The end row is marked by code -1 and a null key, unlike row 0, whose key is an empty string.
  EXPECT_EQ(map[2].code, -1);
  EXPECT_EQ(map[2].szKey, nullptr);
}

}  // namespace
