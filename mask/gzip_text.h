// Compressed logs (rotated logs such as messages.1.gz) are masked inside:
// unpacked, masked and packed again, so that their addresses do not leave
// just because logrotate compressed them.
#ifndef VELD_MASK_GZIP_TEXT_H_
#define VELD_MASK_GZIP_TEXT_H_

#include <stddef.h>

#include <string>

namespace veldmask {

// True when `data` begins with the gzip magic bytes.
bool IsGzip(const std::string& data);

// Unpacks every gzip member of `packed` into `out`. False when the data is
// not intact gzip or unpacks to more than `maxBytes`.
bool Gunzip(const std::string& packed, size_t maxBytes, std::string& out);

// Packs `text` as one gzip member into `out`. False when zlib fails.
bool Gzip(const std::string& text, std::string& out);

}  // namespace veldmask

#endif  // VELD_MASK_GZIP_TEXT_H_
