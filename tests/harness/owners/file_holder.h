// The tests', stand-ins' and benchmarks' owner of a stdio stream: closes it
// when it goes out of scope (release() it into fclose where the close result
// matters).
#ifndef VELD_TESTS_HARNESS_OWNERS_FILE_HOLDER_H_
#define VELD_TESTS_HARNESS_OWNERS_FILE_HOLDER_H_

#include <stdio.h>

#include <memory>

namespace veldtest {

struct FileCloser {
  void operator()(FILE* fp) const { fclose(fp); }
};
typedef std::unique_ptr<FILE, FileCloser> FileHolder;

}  // namespace veldtest

#endif  // VELD_TESTS_HARNESS_OWNERS_FILE_HOLDER_H_
