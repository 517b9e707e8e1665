/*
 * Packs and unpacks whole gzip texts in memory through zlib, moving the output in 256 KiB chunks.
 * Both directions own their zlib stream through a deleter that ends the stream and frees it, so
 * every early return cleans up. The output string is cleared before the input is consumed, so
 * input and output must be different strings.
 */
#include "gzip_text.h"

#include <limits.h>
#include <zlib.h>

#include <memory>

namespace veldmask {

namespace {

constexpr int kGzipWindow = 15 + 16;  // zlib's window bits with a gzip wrapper
constexpr size_t kChunk = 256 * 1024;

struct InflateEnd {
  void operator()(z_stream* s) const {
    inflateEnd(s);
    delete s;
  }
};
struct DeflateEnd {
  void operator()(z_stream* s) const {
    deflateEnd(s);
    delete s;
  }
};

}  // namespace

// The casts matter where char is signed: 0x8b would otherwise compare as a negative number and
// never match.
bool IsGzip(const std::string& data) {
  return data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0x1f &&
         static_cast<unsigned char>(data[1]) == 0x8b;
}

bool Gunzip(const std::string& packed, size_t maxBytes, std::string& out) {
  if (packed.size() > UINT_MAX) return false;  // zlib counts input in 32 bits
  std::unique_ptr<z_stream, InflateEnd> stream(new z_stream());
  if (inflateInit2(stream.get(), kGzipWindow) != Z_OK) {
    // Initialisation failed, so there is no zlib state to end; releasing the pointer bypasses the
    // deleter and frees only the struct.
    delete stream.release();
    return false;
  }
  out.clear();
  stream->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  stream->avail_in = static_cast<uInt>(packed.size());
  std::unique_ptr<char[]> buf(new char[kChunk]);
  for (;;) {
    stream->next_out = reinterpret_cast<Bytef*>(buf.get());
    stream->avail_out = kChunk;
    int rc = inflate(stream.get(), Z_NO_FLUSH);
    // Empty input ends here too, as inflate reports that it can make no progress.
    if (rc != Z_OK && rc != Z_STREAM_END) return false;
    out.append(buf.get(), kChunk - stream->avail_out);
    // Checked after each chunk, so a small input that unpacks to a huge text is stopped at most
    // one chunk past the limit.
    if (out.size() > maxBytes) return false;
    if (rc == Z_STREAM_END) {
      // logrotate and cat make files of several members: go on with the next.
      if (stream->avail_in == 0) return true;
      // The reset keeps the input position, so the next round starts right after the finished
      // member. Bytes there that are not gzip make the whole call fail.
      if (inflateReset(stream.get()) != Z_OK) return false;
    } else if (stream->avail_in == 0 && stream->avail_out != 0) {
      return false;  // cut off before the member's end
    }
  }
}

bool Gzip(const std::string& text, std::string& out) {
  if (text.size() > UINT_MAX) return false;
  std::unique_ptr<z_stream, DeflateEnd> stream(new z_stream());
  if (deflateInit2(stream.get(), Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindow, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    delete stream.release();
    return false;
  }
  out.clear();
  stream->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream->avail_in = static_cast<uInt>(text.size());
  std::unique_ptr<char[]> buf(new char[kChunk]);
  int rc;
  do {
    stream->next_out = reinterpret_cast<Bytef*>(buf.get());
    stream->avail_out = kChunk;
    // All input is present from the start, so each call asks to finish; rounds repeat only to
    // empty the output chunk.
    rc = deflate(stream.get(), Z_FINISH);
    if (rc == Z_STREAM_ERROR) return false;
    out.append(buf.get(), kChunk - stream->avail_out);
  } while (rc != Z_STREAM_END);
  return true;
}

}  // namespace veldmask
