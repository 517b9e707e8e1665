/*
 * Works in two passes: fitting file names are gathered and sorted, then each library is opened,
 * asked for its table and has its rows handed to the runner. An unreadable folder yields 0, while
 * a library that cannot be loaded costs only itself. A library that gave a table stays open,
 * because the registered handlers are code inside it.
 */
#include "module_loader.h"

#include <dirent.h>
#include <dlfcn.h>
#include <syslog.h>
#include <veld/os/fd.h>

#include <algorithm>
#include <vector>

#include "veld/webapi.h"

namespace veldhost {
namespace {

// The row layout every module's table has.
struct APITableRow {
  const char* api;
  int version;
  const char* method;
  void (*handler)(VELD::APIRequest*, VELD::APIResponse*);
};
typedef const APITableRow* (*GetAPITableFunc)(void);

// Rows beyond this are taken for a table without its end marker.
const int kMaxRows = 4096;

// At least one character must stand between prefix and suffix: "lib.so" has 6 and fails, "liba.so"
// has 7 and passes.
bool IsModuleName(const std::string& name) {
  const std::string suffix = ".so";
  return name.size() > 3 + suffix.size() && name.compare(0, 3, "lib") == 0 &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

int LoadModules(const std::string& dir) {
  std::vector<std::string> names;
  veldos::UniqueDir d = veldos::OpenDirectory(dir.c_str());
  if (!d.Valid()) {
    syslog(LOG_ERR, "veld-webapid: cannot read the modules folder %s: %m", dir.c_str());
    return 0;
  }
  while (struct dirent* entry = readdir(d.Get())) {
    if (IsModuleName(entry->d_name)) names.push_back(entry->d_name);
  }
  d.Reset();
  // readdir promises no order; sorting keeps the registration order the same from start to start.
  std::sort(names.begin(), names.end());
  int registered = 0;
  for (const std::string& name : names) {
    std::string path = dir + "/" + name;
    // RTLD_NOW makes a missing function fail here, with a message, instead of during a request.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      syslog(LOG_ERR, "veld-webapid: cannot load %s: %s", path.c_str(), dlerror());
      continue;
    }
    auto getTable = reinterpret_cast<GetAPITableFunc>(dlsym(library, "GetAPITable"));
    const APITableRow* table = getTable != nullptr ? getTable() : nullptr;
    if (table == nullptr) {
      dlclose(library);  // a plain library beside the modules
      continue;
    }
    int rows = 0;
    for (; rows < kMaxRows && table[rows].api != nullptr; ++rows) {
      const APITableRow& row = table[rows];
      // A skipped row still counts in `rows`, so the logged number can exceed what was registered.
      if (row.method == nullptr || row.handler == nullptr) continue;
      VELD::APIRunner::Register(row.api, row.version, row.method, row.handler);
      ++registered;
    }
    syslog(LOG_INFO, "veld-webapid: %s: %d API rows", name.c_str(), rows);
  }
  return registered;
}

}  // namespace veldhost
