// veld-zip: the device's /usr/bin/zip, taking the options the device's own
// callers pass ("-q -9 -UN=UTF8 -E -yf -r dst src").
#include <stdio.h>

#include <string>
#include <vector>

#include "archive_builder.h"
#include "zip_options.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  veldzip::ZipOptions options;
  std::string error;
  if (!veldzip::ParseZipOptions(args, &options, &error)) {
    fprintf(stderr, "zip error: Invalid command arguments (%s)\n", error.c_str());
    fprintf(stderr, "usage: zip [-q] [-0..-9] [-r] [-UN=UTF8] [-E] [-yf] archive source...\n");
    return veldzip::kZipBadArguments;
  }
  veldzip::ArchiveBuilder builder(options);
  return builder.Run();
}
