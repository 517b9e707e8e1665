// Where libzip writes the archive: a temporary file beside it, written and
// committed through the OS library (and so through its fault seam), that
// replaces the archive only when the whole archive is written and synced.
#ifndef VELD_ZIP_ARCHIVE_OUTPUT_H_
#define VELD_ZIP_ARCHIVE_OUTPUT_H_

#include <string>

typedef struct zip_source zip_source_t;
typedef struct zip_error zip_error_t;

namespace veldzip {

// A source for zip_open_from_source that always starts a new archive at
// `path` (an old one is replaced, never read). The temporary file
// "ARCHIVE.XXXXXX" gets the old archive's mode (and owner, as root), or 0666
// less the umask for a new one. With `sha256`, the archive's SHA-256 (lowercase
// hex, exactly what a read of the finished file gives) is made while it is
// written and stored there when the archive is in place. Null with *error
// set when libzip cannot make the source.
zip_source_t* NewArchiveOutput(const std::string& path, zip_error_t* error,
                               std::string* sha256 = nullptr);

}  // namespace veldzip

#endif  // VELD_ZIP_ARCHIVE_OUTPUT_H_
