// Owners of the C streams the module opens: one shape, closed by the
// closer that fits how the stream was opened, when the owner goes or is
// reset.
#ifndef SUPPORTFORM_STREAM_OWNERS_H_
#define SUPPORTFORM_STREAM_OWNERS_H_

#include <stdio.h>
#include <veld/sys.h>

#include <memory>

namespace supportform {

template <int (*Close)(FILE*)>
struct StreamCloser {
  void operator()(FILE* fp) const {
    if (fp) Close(fp);
  }
};

// A plain file of fopen or fdopen.
typedef std::unique_ptr<FILE, StreamCloser<fclose>> FileHolder;
// A program stream of VLIBCPopen: VLIBCPclose also waits for the program.
typedef std::unique_ptr<FILE, StreamCloser<VLIBCPclose>> ProgramStream;

}  // namespace supportform

#endif  // SUPPORTFORM_STREAM_OWNERS_H_
