/*
 * Feeds libzip one archive entry whose bytes the pipeline has already compressed. libzip drives a
 * DeflatedSource through Handle, asking for the entry's status both before and after it reads the
 * data. Read borrows one piece at a time from the pipeline, folds its CRC and input size into the
 * running values, copies its data out and gives it back before taking the next. The ended_ and
 * stored_ members set on the way change what Stat and Attributes answer.
 */
#include "deflated_source.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>

#include "source_callback.h"

namespace veldzip {
namespace {

// General purpose bits 1-2 name the deflate level as libzip's own deflate
// sets them: maximum above 7, fast below 3.
const zip_uint16_t kLevelBitsMask = 0x0006;

zip_uint16_t LevelBits(int level) {
  // Levels 8 and 9 give 0x2, levels 0 to 2 give 0x4, and 3 to 7 leave both bits clear. Attributes
  // answers level 0 itself, since a stored entry has no deflate level to name.
  if (level > 7) return 1 << 1;
  if (level < 3) return 2 << 1;
  return 0;
}

class DeflatedSource {
 public:
  DeflatedSource(DeflatePipeline* pipeline, size_t index, int level)
      : pipeline_(pipeline), index_(index), level_(level) {
    zip_error_init(&error_);
  }
  ~DeflatedSource() {
    if (piece_ != nullptr) pipeline_->Release();  // libzip gave up mid-entry
    zip_error_fini(&error_);
  }

  // One libzip command (see SourceCallback).
  zip_int64_t Handle(void* data, zip_uint64_t length, zip_source_cmd_t command) {
    switch (command) {
      case ZIP_SOURCE_OPEN:
        return LearnSize() ? 0 : -1;
      case ZIP_SOURCE_READ:
        return Read(static_cast<zip_uint8_t*>(data), length);
      case ZIP_SOURCE_CLOSE:
        return 0;
      case ZIP_SOURCE_STAT:
        return Stat(ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &error_));
      case ZIP_SOURCE_GET_FILE_ATTRIBUTES:
        return Attributes(ZIP_SOURCE_GET_ARGS(zip_file_attributes_t, data, length, &error_));
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&error_, data, length);
      case ZIP_SOURCE_SUPPORTS:
        // The argument list is variadic, and the -1 ends it.
        return zip_source_make_command_bitmap(
            ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
            ZIP_SOURCE_FREE, ZIP_SOURCE_SUPPORTS, ZIP_SOURCE_GET_FILE_ATTRIBUTES, -1);
      default:
        zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

 private:
  // The entry's size is the one the walk found; a file that cannot be
  // opened shows with its first piece.
  bool LearnSize() {
    if (!sized_) size_ = pipeline_->SizeOf(index_);
    sized_ = true;
    return true;
  }

  // Before the data is read, libzip learns the method and the size (which
  // decides on Zip64 records); afterwards also the CRC and the final size.
  zip_int64_t Stat(zip_stat_t* st) {
    if (st == nullptr || !LearnSize()) return -1;
    zip_stat_init(st);
    st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
    // Both figures count uncompressed bytes. Once the entry has ended, the bytes really read
    // replace the walk's figure, which is wrong if the file changed size in between.
    st->size = ended_ ? done_ : size_;
    st->comp_method = level_ == 0 || stored_ ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
    st->encryption_method = ZIP_EM_NONE;
    if (ended_) {
      st->valid |= ZIP_STAT_CRC;
      st->crc = crc_;
    }
    return sizeof(*st);
  }

  zip_int64_t Attributes(zip_file_attributes_t* attributes) {
    if (attributes == nullptr) return -1;
    attributes->valid |= ZIP_FILE_ATTRIBUTES_GENERAL_PURPOSE_BIT_FLAGS;
    // The mask limits the answer to bits 1-2, so the other flag bits stay libzip's own.
    attributes->general_purpose_bit_mask = kLevelBitsMask;
    attributes->general_purpose_bit_flags = level_ == 0 || stored_ ? 0 : LevelBits(level_);
    return 0;
  }

  zip_int64_t Read(zip_uint8_t* buffer, zip_uint64_t length) {
    zip_uint64_t copied = 0;
    // One call may span several pieces: with length 1000 and pieces of 600 and 700 bytes it copies
    // 600, then 400, and leaves offset_ at 400 for the next call. A count below length therefore
    // means the entry has ended.
    while (copied < length && !ended_) {
      if (piece_ == nullptr) {
        piece_ = pipeline_->Next(index_);
        if (piece_ == nullptr) {
          zip_error_set(&error_, ZIP_ER_INTERNAL, 0);
          return -1;
        }
        if (piece_->error != 0) {
          fprintf(stderr, "zip error: could not %s (%s): %s\n",
                  piece_->openFailed ? "open for reading" : "read", strerror(piece_->error),
                  pipeline_->PathOf(index_).c_str());
          // piece_ stays set here, which leaves its Release to the destructor.
          zip_error_set(&error_, piece_->openFailed ? ZIP_ER_OPEN : ZIP_ER_READ, piece_->error);
          return -1;
        }
        // crc32_combine needs the length of the data behind the second CRC, so it gets the piece's
        // input size and not its compressed size. While done_ is 0 there is nothing to combine
        // with.
        crc_ = done_ == 0 ? piece_->crc
                          : static_cast<uint32_t>(crc32_combine(
                                crc_, piece_->crc, static_cast<z_off_t>(piece_->inputSize)));
        done_ += piece_->inputSize;
        stored_ = stored_ || piece_->stored;
        offset_ = 0;
      }
      size_t n = static_cast<size_t>(
          std::min<zip_uint64_t>(length - copied, piece_->data.size() - offset_));
      if (n > 0) memcpy(buffer + copied, piece_->data.data() + offset_, n);
      copied += n;
      offset_ += n;
      if (offset_ == piece_->data.size()) NextPiece();
    }
    return static_cast<zip_int64_t>(copied);
  }

  void NextPiece() {
    // Both flags are copied out first, because the piece is no longer ours to read after Release.
    bool ends = piece_->endsFile;
    bool changed = piece_->sizeChanged;
    piece_ = nullptr;
    pipeline_->Release();
    if (!ends) return;
    ended_ = true;
    if (changed) {
      fprintf(stderr, "zip warning: file size changed while zipping %s\n",
              pipeline_->PathOf(index_).c_str());
    }
  }

  DeflatePipeline* const pipeline_;
  const size_t index_;
  const int level_;
  zip_error_t error_;
  bool sized_ = false;
  uint64_t size_ = 0;
  const ChunkResult* piece_ = nullptr;
  size_t offset_ = 0;
  bool ended_ = false;
  bool stored_ = false;
  uint64_t done_ = 0;
  uint32_t crc_ = 0;
};

}  // namespace

zip_source_t* NewDeflatedSource(zip_t* zip, DeflatePipeline* pipeline, size_t index, int level) {
  DeflatedSource* state = new DeflatedSource(pipeline, index, level);
  zip_source_t* source = zip_source_function(zip, &SourceCallback<DeflatedSource>, state);
  // Without a source libzip will never send FREE, so the state is deleted here; otherwise
  // SourceCallback deletes it.
  if (source == nullptr) delete state;
  return source;
}

}  // namespace veldzip
