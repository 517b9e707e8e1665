// A slow stage of a byte pipeline (bzip2 or xz unpacking or packing) run in
// a thread of its own, one piece ahead of (or behind) the masking, so that
// a file takes as long as its slowest stage instead of the sum of all.
// Memory stays two pieces per stage.
#ifndef VELD_MASK_STREAM_THREADS_H_
#define VELD_MASK_STREAM_THREADS_H_

#include <memory>

#include "byte_stream.h"

namespace veldmask {

// Reads `in` in a thread of its own, a piece ahead of the caller; fails as
// `in` fails, at the same byte. Without a thread (the system has none to
// give) it reads `in` itself.
std::unique_ptr<ByteReader> ReadingAhead(std::unique_ptr<ByteReader> in);

// Writes to `out` in a thread of its own, a piece behind the caller; a
// failure of `out` shows at a later Write or at Finish. Finish waits for
// every byte, then finishes `out`.
std::unique_ptr<ByteWriter> WritingBehind(std::unique_ptr<ByteWriter> out);

}  // namespace veldmask

#endif  // VELD_MASK_STREAM_THREADS_H_
