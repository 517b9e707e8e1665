// The forms a bundle's files store text in: plain text and gzip (rotated
// logs such as messages.1.gz, several members included), masked inside and
// compressed again.
#include <errno.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>
#include <veld/os/file_io.h>
#include <zlib.h>

#include <algorithm>

#include "text_stream.h"

namespace veldmask {

namespace {

constexpr int kGzipWindow = 15 + 16;  // zlib's window bits with a gzip wrapper
constexpr size_t kPackedChunk = 64 * 1024;

// Like git, a NUL byte in the first 8000 bytes marks a binary file.
constexpr size_t kBinaryProbe = 8000;

bool LooksBinary(std::string_view head) {
  return memchr(head.data(), '\0', std::min(head.size(), kBinaryProbe)) != nullptr;
}

std::string SystemError(const char* what, int err) {
  return std::string(what) + ": " + strerror(err);
}

class FileSource : public TextSource {
 public:
  explicit FileSource(veldos::UniqueFd file) : file_(std::move(file)) {}
  ssize_t Read(char* buf, size_t size) override {
    for (;;) {
      ssize_t n = read(file_.Get(), buf, size);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      error_ = SystemError("cannot read", errno);
      return kFailed;
    }
  }

 private:
  veldos::UniqueFd file_;
};

class FileSink : public TextSink {
 public:
  explicit FileSink(veldos::UniqueFd file) : file_(std::move(file)) {}
  int Write(std::string_view text) override {
    if (veldos::WriteAll(file_.Get(), text.data(), text.size()) == 0) return 0;
    error_ = SystemError("cannot write", errno);
    return -1;
  }
  int Finish() override {
    int rc = file_.Close();
    if (rc == 0) return 0;
    error_ = SystemError("cannot write", -rc);
    return -1;
  }

 private:
  veldos::UniqueFd file_;
};

class PlainForm : public TextForm {
 public:
  const char* name() const override { return "text"; }
  std::unique_ptr<TextSource> Open(veldos::UniqueFd file) const override {
    return std::make_unique<FileSource>(std::move(file));
  }
  std::unique_ptr<TextSink> Create(veldos::UniqueFd file) const override {
    return std::make_unique<FileSink>(std::move(file));
  }
};

class GunzipSource : public TextSource {
 public:
  explicit GunzipSource(veldos::UniqueFd file) : packed_(std::move(file)) {
    ready_ = inflateInit2(&stream_, kGzipWindow) == Z_OK;
  }
  ~GunzipSource() override {
    if (ready_) inflateEnd(&stream_);
  }
  ssize_t Read(char* buf, size_t size) override {
    if (!ready_) return Fail("cannot start zlib");
    if (size > UINT_MAX) size = UINT_MAX;
    stream_.next_out = reinterpret_cast<Bytef*>(buf);
    stream_.avail_out = static_cast<uInt>(size);
    while (stream_.avail_out == size && !done_) {
      if (stream_.avail_in == 0) {
        ssize_t n = packed_.Read(in_, sizeof(in_));
        if (n < 0) return Fail(packed_.error().c_str());
        if (n == 0) return Fail("cut off before the end of its gzip data");
        stream_.next_in = reinterpret_cast<Bytef*>(in_);
        stream_.avail_in = static_cast<uInt>(n);
      }
      int rc = inflate(&stream_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        // logrotate and cat make files of several members: go on with the
        // next one, if any.
        if (!NextMember()) done_ = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        // Not intact gzip: what it holds cannot be told, so it is no text.
        return kNotText;
      }
    }
    size_t made = size - stream_.avail_out;
    // A compressed core dump or image is no text: judged on the first
    // unpacked bytes, as a plain file is on its first bytes.
    if (first_ && LooksBinary({buf, made})) return kNotText;
    first_ = false;
    return static_cast<ssize_t>(made);
  }

 private:
  bool NextMember() {
    if (stream_.avail_in == 0) {
      ssize_t n = packed_.Read(in_, sizeof(in_));
      if (n <= 0) return false;
      stream_.next_in = reinterpret_cast<Bytef*>(in_);
      stream_.avail_in = static_cast<uInt>(n);
    }
    return inflateReset(&stream_) == Z_OK;
  }
  ssize_t Fail(const char* why) {
    error_ = why;
    return kFailed;
  }

  FileSource packed_;
  z_stream stream_{};
  bool ready_ = false;
  bool done_ = false;
  bool first_ = true;
  char in_[kPackedChunk];
};

class GzipSink : public TextSink {
 public:
  explicit GzipSink(veldos::UniqueFd file) : packed_(std::move(file)) {
    ready_ = deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindow, 8,
                          Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~GzipSink() override {
    if (ready_) deflateEnd(&stream_);
  }
  int Write(std::string_view text) override { return Deflate(text, Z_NO_FLUSH); }
  int Finish() override {
    if (Deflate({}, Z_FINISH) < 0) return -1;
    if (packed_.Finish() == 0) return 0;
    error_ = packed_.error();
    return -1;
  }

 private:
  int Deflate(std::string_view text, int flush) {
    if (!ready_) {
      error_ = "cannot start zlib";
      return -1;
    }
    while (!text.empty() || flush == Z_FINISH) {
      size_t take = std::min<size_t>(text.size(), UINT_MAX);
      stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
      stream_.avail_in = static_cast<uInt>(take);
      int rc;
      do {
        stream_.next_out = reinterpret_cast<Bytef*>(out_);
        stream_.avail_out = sizeof(out_);
        rc = deflate(&stream_, flush);
        if (rc == Z_STREAM_ERROR) {
          error_ = "cannot compress";
          return -1;
        }
        size_t made = sizeof(out_) - stream_.avail_out;
        if (made && packed_.Write({out_, made}) < 0) {
          error_ = packed_.error();
          return -1;
        }
      } while (stream_.avail_out == 0);
      text.remove_prefix(take);
      if (flush == Z_FINISH) {
        if (rc == Z_STREAM_END) break;
      }
    }
    return 0;
  }

  FileSink packed_;
  z_stream stream_{};
  bool ready_ = false;
  char out_[kPackedChunk];
};

class GzipForm : public TextForm {
 public:
  const char* name() const override { return "gzip"; }
  std::unique_ptr<TextSource> Open(veldos::UniqueFd file) const override {
    return std::make_unique<GunzipSource>(std::move(file));
  }
  std::unique_ptr<TextSink> Create(veldos::UniqueFd file) const override {
    return std::make_unique<GzipSink>(std::move(file));
  }
};

bool IsGzip(std::string_view head) {
  return head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0x1f &&
         static_cast<unsigned char>(head[1]) == 0x8b;
}

}  // namespace

const TextForm* FormOf(std::string_view, std::string_view head, std::string& reason) {
  static const PlainForm plain;
  static const GzipForm gzip;
  if (IsGzip(head)) return &gzip;
  if (LooksBinary(head)) {
    reason = "binary";
    return nullptr;
  }
  return &plain;
}

}  // namespace veldmask
