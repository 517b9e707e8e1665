/*
 * Passes a handler's headers and file on to the HTTP response. SendFile sends nothing itself: it
 * registers a provider that httplib calls later for each chunk, so the descriptor and buffer live
 * in shared pointers held by that provider. Once it has run, Sent() makes ServeEntry leave out its
 * JSON answer.
 */
#include "http_sink.h"

#include <errno.h>
#include <strings.h>
#include <unistd.h>
#include <veld/os/fd.h>

#include <memory>
#include <vector>

namespace veldhost {
namespace {

// The library frames the body itself; a handler's own length could contradict it.
bool IsFramingHeader(const std::string& name) {
  return strcasecmp(name.c_str(), "content-length") == 0 ||
         strcasecmp(name.c_str(), "transfer-encoding") == 0 ||
         strcasecmp(name.c_str(), "connection") == 0;
}

bool HasLineBreak(const std::string& text) {
  return text.find_first_of("\r\n") != std::string::npos;
}

}  // namespace

void HttpDownloadSink::SetHeader(const std::string& name, const std::string& value) {
  if (name.empty() || IsFramingHeader(name) || HasLineBreak(name) || HasLineBreak(value)) return;
  if (strcasecmp(name.c_str(), "content-type") == 0) {
    // Read when SendFile registers the provider, so a type set after that has no effect.
    contentType_ = value;
    return;
  }
  response_->set_header(name.c_str(), value.c_str());
}

bool HttpDownloadSink::SendFile(int fd, unsigned long long length) {
  // Shared by the provider's copies; the last one to go closes it.
  auto file = std::make_shared<veldos::UniqueFd>(fd);
  std::shared_ptr<std::vector<char>> buffer;
  const size_t bufferBytes =
      static_cast<size_t>(std::min<unsigned long long>(length, kDownloadChunkBytes));
  response_->status = 200;
  response_->set_content_provider(
      static_cast<size_t>(length), contentType_,
      [file, buffer, bufferBytes](size_t offset, size_t want, httplib::DataSink& sink) mutable {
        // Allocated on the first call, so a body that is never pulled costs no buffer.
        if (!buffer) buffer = std::make_shared<std::vector<char>>(bufferBytes);
        size_t chunk = std::min(want, bufferBytes);
        ssize_t n;
        // The offset is passed explicitly, so the descriptor's own file position plays no part.
        while ((n = pread(file->Get(), buffer->data(), chunk, static_cast<off_t>(offset))) < 0 &&
               errno == EINTR) {
        }
        // A file that shrank or broke ends the transfer; the client sees a
        // short body against the Content-Length.
        if (n <= 0) return false;
        return sink.write(buffer->data(), static_cast<size_t>(n));
      });
  sent_ = true;
  return true;
}

}  // namespace veldhost
