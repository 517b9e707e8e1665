// Reading a multipart/form-data body that lies whole in memory (a file the
// front wrote, mapped), the way the HTTP library reads one that streams in:
// the same parts, names and file names, the same bodies refused. A part's
// content comes in pieces that point into the body itself, so a caller can
// tell where in the body a file's bytes lie.
#ifndef VELD_HOST_MULTIPART_SCAN_H_
#define VELD_HOST_MULTIPART_SCAN_H_

#include <httplib.h>

#include <functional>
#include <string>

namespace veldhost {

// The boundary a multipart Content-Type names; false when it names none.
bool MultipartBoundary(const std::string& contentType, std::string* boundary);

// Told of each stretch of the body before it is searched, in order: a
// mapped file can map it ahead and let go of what lies before.
using ScanAhead = std::function<void(const char* from, size_t length)>;

// Calls `onPart` with each part's head and then `onContent` with its
// content, in order (a large content in several pieces; an empty one once). False when a callback
// said no or the body is not a whole multipart body ending with its closing boundary.
bool ScanMultipart(const char* body, size_t size, const std::string& boundary,
                   const httplib::MultipartContentHeader& onPart,
                   const httplib::ContentReceiver& onContent, const ScanAhead& ahead = nullptr);

}  // namespace veldhost

#endif  // VELD_HOST_MULTIPART_SCAN_H_
