// Loads the web-API modules of a directory: every lib*.so that exports
// GetAPITable; each table row (until the row with a null API name) is
// registered with VELD::APIRunner, which the HTTP dispatch and in-process
// calls share. Libraries without the entry point are closed again.
#ifndef VELD_HOST_MODULE_LOADER_H_
#define VELD_HOST_MODULE_LOADER_H_

#include <string>

namespace veldhost {

// Number of rows registered; failures are logged and skipped.
int LoadModules(const std::string& dir);

}  // namespace veldhost

#endif  // VELD_HOST_MODULE_LOADER_H_
