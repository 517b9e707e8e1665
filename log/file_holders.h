// RAII holders for the C streams the log and performance code opens: plain
// files (fclose); program streams of VLIBCPopen are program_stream.h's.
#ifndef SF_FILE_HOLDERS_H_
#define SF_FILE_HOLDERS_H_

#include <stdio.h>

#include <memory>

struct FileCloser {
  void operator()(FILE* fp) const {
    if (fp) fclose(fp);
  }
};
typedef std::unique_ptr<FILE, FileCloser> FileHolder;

#endif  // SF_FILE_HOLDERS_H_
