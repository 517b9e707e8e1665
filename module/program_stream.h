// The owner of a program stream of VLIBCPopen: closed with VLIBCPclose
// (which also waits for the program) when it goes or is reset.
#ifndef SF_PROGRAM_STREAM_H_
#define SF_PROGRAM_STREAM_H_

#include <stdio.h>
#include <veld/sys.h>

#include <memory>

struct ProgramStreamCloser {
  void operator()(FILE* fp) const {
    if (fp) VLIBCPclose(fp);
  }
};
typedef std::unique_ptr<FILE, ProgramStreamCloser> ProgramStream;

#endif  // SF_PROGRAM_STREAM_H_
