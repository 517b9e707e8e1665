// Compressed files (rotated logs such as messages.1.gz, messages.2.bz2,
// kern.log.3.xz): unpacked piece by piece so that their text can be masked,
// and packed again in the same format. Every format takes several members
// (streams, frames) one after another, as logrotate, cat and the parallel
// packers make them; the packed copy is one member.
#ifndef VELD_MASK_PACKED_STREAM_H_
#define VELD_MASK_PACKED_STREAM_H_

#include <memory>
#include <string_view>

#include "byte_stream.h"

namespace veldmask {

enum class Packing { kNone, kGzip, kBzip2, kXz, kZstd };

// The format whose magic bytes `head` begins with; kNone for anything else
// and for a format this build cannot unpack (zstd without libzstd).
Packing PackingOf(std::string_view head);

// "gzip", "bzip2", "xz", "zstd" ("" for kNone).
const char* PackingName(Packing packing);

// The unpacked bytes of `packed`, which holds data in `packing` from its
// first byte. Read fails, damaged(), when the data is damaged, cut off,
// followed by anything but another member, or needs more memory to unpack
// than a bundle may take (an xz file made with the largest dictionaries);
// it fails as `packed` fails when the file cannot be read.
std::unique_ptr<ByteReader> Unpacked(Packing packing, std::unique_ptr<ByteReader> packed);

// Packs what is written in `packing` into `out`; Finish ends the packed
// data and then finishes `out`. The levels keep each thread's memory to a
// few MiB.
std::unique_ptr<ByteWriter> Packed(Packing packing, std::unique_ptr<ByteWriter> out);

}  // namespace veldmask

#endif  // VELD_MASK_PACKED_STREAM_H_
