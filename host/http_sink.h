// The download sink of one HTTP request: a file the handler sends becomes
// the response body, streamed from its descriptor in chunks of up to 1 MiB
// after the handler returned, with a Content-Length; never read whole.
#ifndef VELD_HOST_HTTP_SINK_H_
#define VELD_HOST_HTTP_SINK_H_

#include <httplib.h>
#include <veld/webapi.h>

namespace veldhost {

// Each chunk costs a read, a writability poll and a send: 1 MiB chunks keep
// that overhead small next to the copying (64 KiB ones cost a fifth to a
// quarter of the throughput on loopback). A smaller file gets a buffer of its size.
constexpr size_t kDownloadChunkBytes = 1024 * 1024;

class HttpDownloadSink : public VELD::DownloadSink {
 public:
  explicit HttpDownloadSink(httplib::Response* response) : response_(response) {}
  void SetHeader(const std::string& name, const std::string& value) override;
  bool SendFile(int fd, unsigned long long length) override;
  bool Sent() const { return sent_; }

 private:
  httplib::Response* response_;
  std::string contentType_ = "application/octet-stream";
  bool sent_ = false;
};

}  // namespace veldhost

#endif  // VELD_HOST_HTTP_SINK_H_
