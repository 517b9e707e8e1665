// The short reply of a program started with VLIBCPopen: what the service
// status queries print (an identifier, "on"/"off").
#ifndef SF_PROGRAM_REPLY_H_
#define SF_PROGRAM_REPLY_H_

#include <stdio.h>

#include <string>

#include "module/frame/stream_owners.h"

namespace supportform::service {

// Reads the whole reply of `stream` (the program's output up to 127 bytes,
// read until end of output or 128 bytes, so a pipe's short reads cannot cut
// it), closes the stream and returns the text as printed, line end included
// (up to a NUL byte, should the program print one).
// Throws std::runtime_error after logging when the program did not start
// (null stream), printed nothing (`noOutputText` is logged) or printed 128
// bytes or more.
std::string ReadProgramReply(ProgramStream& stream, const char* noOutputText);

}  // namespace supportform::service

#endif  // SF_PROGRAM_REPLY_H_
