// The callback libzip calls for a source of our own (zip_source_function):
// FREE deletes the source's object, every other command goes to its
// Handle(data, length, command).
#ifndef VELD_ZIP_SOURCE_CALLBACK_H_
#define VELD_ZIP_SOURCE_CALLBACK_H_

#include <zip.h>

namespace veldzip {

template <typename Source>
zip_int64_t SourceCallback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  Source* self = static_cast<Source*>(state);
  if (command == ZIP_SOURCE_FREE) {
    delete self;
    return 0;
  }
  return self->Handle(data, length, command);
}

}  // namespace veldzip

#endif  // VELD_ZIP_SOURCE_CALLBACK_H_
