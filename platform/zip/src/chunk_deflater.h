// Deflates one fixed-size piece of a file so that the pieces of a file,
// joined in order, form one raw deflate stream (pigz's way): each piece is
// primed with the 32 KiB of input before it and ends with a sync flush, the
// last one with the final block.
#ifndef VELD_ZIP_CHUNK_DEFLATER_H_
#define VELD_ZIP_CHUNK_DEFLATER_H_

#include <stddef.h>
#include <stdint.h>
#include <zlib.h>

#include <vector>

namespace veldzip {

// Size of the pieces a file is cut into. Fixed, so that an archive's bytes
// never depend on the number of threads.
const size_t kChunkSize = 128 * 1024;
// The deflate window: how much earlier input primes a piece.
const size_t kDictionarySize = 32 * 1024;

class ChunkDeflater {
 public:
  // `level` 1..9 deflates; 0 copies the input unchanged (stored entries).
  explicit ChunkDeflater(int level);
  ~ChunkDeflater();
  ChunkDeflater(const ChunkDeflater&) = delete;
  ChunkDeflater& operator=(const ChunkDeflater&) = delete;

  // Compresses `data` (`size` bytes), primed with the `dictionarySize`
  // bytes just before it in memory (data - dictionarySize .. data), and
  // replaces `out` with the result; `last` ends the stream. False only when
  // zlib fails (out of memory).
  bool Deflate(const uint8_t* data, size_t size, size_t dictionarySize, bool last,
               std::vector<uint8_t>* out);

 private:
  int level_;
  z_stream stream_{};
  bool ready_ = false;
};

}  // namespace veldzip

#endif  // VELD_ZIP_CHUNK_DEFLATER_H_
