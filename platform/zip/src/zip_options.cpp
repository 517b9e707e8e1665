/*
 * Reads the command line in one pass: options, then the archive name, then the sources. The first
 * argument that is not shaped like an option ends the options, so whatever follows it is taken as
 * a name even with a leading dash.
 */
#include "zip_options.h"

namespace veldzip {

bool ParseZipOptions(const std::vector<std::string>& args, ZipOptions* options,
                     std::string* error) {
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" or an empty argument also ends the options and becomes the archive name.
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "-q") {
      options->quiet = true;
    } else if (arg == "-r") {
      options->recurse = true;
    } else if (arg == "-yf") {
      options->storeLinks = true;
    } else if (arg == "-UN=UTF8" || arg == "-E") {
      // Names are always written as UTF-8; -E has no effect here.
    } else if (arg.size() == 2 && arg[1] >= '0' && arg[1] <= '9') {
      options->level = arg[1] - '0';
    } else {
      *error = "unsupported option " + arg;
      return false;
    }
  }
  if (i >= args.size()) {
    *error = "no archive named";
    return false;
  }
  options->archive = args[i++];
  if (i >= args.size()) {
    *error = "nothing to add to " + options->archive;
    return false;
  }
  options->sources.assign(args.begin() + static_cast<long>(i), args.end());
  return true;
}

}  // namespace veldzip
