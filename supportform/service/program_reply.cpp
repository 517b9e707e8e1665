/*
 * Collects a started program's short output into one string, and reports a missing stream, silence
 * or too much output as an exception.
 */
#include "service/program_reply.h"

#include <veld/sys.h>

#include <stdexcept>

#include "module/privilege.h"
#include "module/sf_log.h"

namespace supportform::service {

std::string ReadProgramReply(ProgramStream& stream, const char* noOutputText) {
  if (stream.get() == NULL) {
    const char* szFile = VLIBCErrorGetFile();
    SF_LOG("VLIBCPopen failed [0x%04X %s:%d]", VLIBCErrGet(), szFile ? szFile : "",
           VLIBCErrorGetLine());
    throw std::runtime_error("VLIBCPopen failed " + VLIBErrorString());
  }
  char szBuf[128] = {0};
  size_t length = 0;
  while (length < sizeof(szBuf)) {
    const size_t got = fread(szBuf + length, 1, sizeof(szBuf) - length, stream.get());
    if (got == 0) {
      break;
    }
    length += got;
  }
  if (length == 0) {
    SF_LOG("%s", noOutputText);
    throw std::runtime_error(noOutputText);
  }
  // A full buffer leaves no room for the terminator: 127 bytes put it at index 127, the last one,
  // while 128 are refused.
  if (length >= sizeof(szBuf)) {
    SF_LOG("szBuf length is too long");
    throw std::runtime_error("szBuf length is too long");
  }
  szBuf[length] = '\0';
  stream.reset();
  return std::string(szBuf);
}

}  // namespace supportform::service
