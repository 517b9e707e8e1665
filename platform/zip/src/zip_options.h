// Command line of the device's zip.
#ifndef VELD_ZIP_OPTIONS_H_
#define VELD_ZIP_OPTIONS_H_

#include <string>
#include <vector>

namespace veldzip {

struct ZipOptions {
  bool quiet = false;
  bool recurse = false;
  bool storeLinks = false;  // -yf: symbolic links go in as links
  int level = 6;            // deflate level; 0 stores
  std::string archive;
  std::vector<std::string> sources;
};

// Accepts exactly -q, -0 .. -9, -r, -UN=UTF8, -E, -yf, then the archive and
// one or more sources. False with `error` set for anything else.
bool ParseZipOptions(const std::vector<std::string>& args, ZipOptions* options, std::string* error);

}  // namespace veldzip

#endif  // VELD_ZIP_OPTIONS_H_
