// APIDownload: hands an open regular file to the current download sink.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal.h"
#include "veld/webapi.h"

namespace VELD {
namespace {
thread_local DownloadSink* tCurrentSink = nullptr;
}

void SetCurrentDownloadSink(DownloadSink* sink) { tCurrentSink = sink; }
DownloadSink* GetCurrentDownloadSink() { return tCurrentSink; }

APIDownload::APIDownload() {}

void APIDownload::SetHeader(const std::string& name, const std::string& value) {
  headers_.emplace_back(name, value);
}

int APIDownload::Output(FILE* fp, bool /*binary*/) {
  DownloadSink* sink = GetCurrentDownloadSink();
  if (fp == nullptr || sink == nullptr) return -1;
  // A descriptor of our own: the sink may send after the caller closed fp.
  veldwebapi::UniqueFd fd(fcntl(fileno(fp), F_DUPFD_CLOEXEC, 0));
  if (fd.Get() < 0) return -1;
  struct stat st;
  if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  int access = fcntl(fd.Get(), F_GETFL) & O_ACCMODE;
  if (access != O_RDONLY && access != O_RDWR) return -1;
  if (lseek(fd.Get(), 0, SEEK_SET) != 0) return -1;
  for (const auto& header : headers_) sink->SetHeader(header.first, header.second);
  return sink->SendFile(fd.Release(), static_cast<unsigned long long>(st.st_size)) ? 0 : -1;
}

}  // namespace VELD
