// The device zip's option parser: arguments are the input's NUL-separated
// pieces. What it accepts must name an archive and sources, keep the level
// in 0..9, and read back the same from its own canonical command line.
#include <stddef.h>
#include <stdint.h>

#include "fuzz_check.h"
#include "zip_options.h"

namespace {

std::vector<std::string> CanonicalArgs(const veldzip::ZipOptions& options) {
  std::vector<std::string> args;
  if (options.quiet) args.push_back("-q");
  if (options.recurse) args.push_back("-r");
  if (options.storeLinks) args.push_back("-yf");
  args.push_back("-" + std::to_string(options.level));
  args.push_back(options.archive);
  args.insert(args.end(), options.sources.begin(), options.sources.end());
  return args;
}

bool Same(const veldzip::ZipOptions& a, const veldzip::ZipOptions& b) {
  return a.quiet == b.quiet && a.recurse == b.recurse && a.storeLinks == b.storeLinks &&
         a.level == b.level && a.archive == b.archive && a.sources == b.sources;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args = veldfuzz::Split(data, size, '\0');
  veldzip::ZipOptions options;
  std::string error;
  if (!veldzip::ParseZipOptions(args, &options, &error)) {
    FUZZ_CHECK(!error.empty());
    return 0;
  }
  FUZZ_CHECK(error.empty());
  FUZZ_CHECK(options.level >= 0 && options.level <= 9);
  FUZZ_CHECK(!options.sources.empty());
  FUZZ_CHECK(args.size() >= 1 + options.sources.size());
  veldzip::ZipOptions again;
  FUZZ_CHECK(veldzip::ParseZipOptions(CanonicalArgs(options), &again, &error));
  FUZZ_CHECK(Same(options, again));
  return 0;
}
