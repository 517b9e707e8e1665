/*
 * Compresses pieces of input on one zlib stream that is set up once and reset for each piece, so
 * nothing carries over from one call to the next.
 */
#include "chunk_deflater.h"

namespace veldzip {
namespace {

// Raw deflate (no zlib header), as zip entries hold it.
const int kRawWindowBits = -15;
const int kMemLevel = 8;

}  // namespace

ChunkDeflater::ChunkDeflater(int level) : level_(level) {
  if (level_ > 0) {
    // A failed setup is only recorded here; each later Deflate call then returns false.
    ready_ = deflateInit2(&stream_, level_, Z_DEFLATED, kRawWindowBits, kMemLevel,
                          Z_DEFAULT_STRATEGY) == Z_OK;
  }
}

ChunkDeflater::~ChunkDeflater() {
  if (ready_) deflateEnd(&stream_);
}

bool ChunkDeflater::Deflate(const uint8_t* data, size_t size, size_t dictionarySize, bool last,
                            std::vector<uint8_t>* out) {
  if (level_ == 0) {
    out->assign(data, data + size);
    return true;
  }
  if (!ready_ || deflateReset(&stream_) != Z_OK) return false;
  // Has to follow the reset, which drops the previous dictionary. Matches may point into these
  // bytes, but they are not output again.
  if (dictionarySize > 0 && deflateSetDictionary(&stream_, data - dictionarySize,
                                                 static_cast<uInt>(dictionarySize)) != Z_OK) {
    return false;
  }
  // A sync flush adds an empty stored block (5 bytes) after what
  // deflateBound counts for a finished stream.
  out->resize(deflateBound(&stream_, static_cast<uLong>(size)) + 16);
  stream_.next_in = const_cast<Bytef*>(data);
  stream_.avail_in = static_cast<uInt>(size);
  size_t produced = 0;
  for (;;) {
    // Set again on each pass, since growing the vector can move it.
    stream_.next_out = out->data() + produced;
    stream_.avail_out = static_cast<uInt>(out->size() - produced);
    int rc = deflate(&stream_, last ? Z_FINISH : Z_SYNC_FLUSH);
    produced = out->size() - stream_.avail_out;
    if (rc == Z_STREAM_ERROR) return false;
    // With a sync flush, used-up input is not enough: a completely filled buffer may mean zlib
    // still holds pending bytes, so the loop doubles it and calls again.
    bool done = last ? rc == Z_STREAM_END : stream_.avail_in == 0 && stream_.avail_out > 0;
    if (done) break;
    out->resize(out->size() * 2);
  }
  out->resize(produced);
  return true;
}

}  // namespace veldzip
