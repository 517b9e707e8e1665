// A libzip source that hands libzip an entry's data already deflated by the
// pipeline, with its CRC-32 and sizes, so that libzip writes it as it is
// (its container, Zip64 records included, stays libzip's work).
#ifndef VELD_ZIP_DEFLATED_SOURCE_H_
#define VELD_ZIP_DEFLATED_SOURCE_H_

#include <stddef.h>

#include "deflate_pipeline.h"

typedef struct zip zip_t;
typedef struct zip_source zip_source_t;

namespace veldzip {

// A source for file `index` of `pipeline` (which must outlive the archive),
// compressed at `level` (0: stored). Null on failure, with the archive's
// error set.
zip_source_t* NewDeflatedSource(zip_t* zip, DeflatePipeline* pipeline, size_t index, int level);

}  // namespace veldzip

#endif  // VELD_ZIP_DEFLATED_SOURCE_H_
