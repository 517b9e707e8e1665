// RAII holders for the C streams the log and performance code opens: plain
// files (fclose) and program streams of VLIBCPopen (VLIBCPclose).
#ifndef SF_FILE_HOLDERS_H_
#define SF_FILE_HOLDERS_H_

#include <stdio.h>
#include <veld/sys.h>

#include <memory>

struct FileCloser {
  void operator()(FILE* fp) const {
    if (fp) fclose(fp);
  }
};
typedef std::unique_ptr<FILE, FileCloser> FileHolder;

struct ProgramStreamCloser {
  void operator()(FILE* fp) const {
    if (fp) VLIBCPclose(fp);
  }
};
typedef std::unique_ptr<FILE, ProgramStreamCloser> ProgramStreamHolder;

#endif  // SF_FILE_HOLDERS_H_
