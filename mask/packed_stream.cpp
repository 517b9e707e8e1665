/*
 * Unpacks and packs gzip, bzip2, xz and, where built in, zstd data as streams. PackingOf tells the
 * format from the first bytes; Unpacked and Packed then put the matching codec around a reader or
 * writer, which the codec owns from there on. Reading, Unpacker::Read refills a buffer and lets
 * the format's Step unpack from it, member after member. Writing, Packer::Write and Finish drive
 * the format's Run, which passes chunks on through Emit. Writing must end with Finish, or bytes
 * still held in the codec never reach the output. After a codec failure, later calls fail at once.
 */
#include "packed_stream.h"

#include <bzlib.h>
#include <lzma.h>
#include <string.h>
#include <zlib.h>

#include <string>

#include "stream_threads.h"
#ifdef VELD_HAVE_ZSTD
#include <zstd.h>
#endif

namespace veldmask {

namespace {

// Size of an unpacker's input buffer and of a packer's output buffer. At 65536 it fits the 32-bit
// counts of zlib and bzip2, so casting avail_ for them loses nothing.
constexpr size_t kPackedChunk = 64 * 1024;
constexpr int kGzipWindow = 15 + 16;  // zlib's window bits with a gzip wrapper
// xz files made with the largest presets need 65 MiB to unpack; a bundle
// with a few of them on every thread would not fit a small device.
constexpr uint64_t kXzMemoryLimit = 16u << 20;
// The smallest xz preset (256 KiB dictionary, 3 MiB to pack): logs pack
// nearly as well, and each masking thread packs one at a time.
constexpr uint32_t kXzPreset = 0;
// 100 KiB blocks: 1.1 MiB to pack instead of bzip2's own 7.6 MiB, and the
// fastest packing (on repetitive logs a quarter of bzip2 -9's time), for a
// copy about a fifth larger than with 300 KiB blocks.
constexpr int kBzip2BlockSize = 1;
constexpr int kZstdLevel = 3;          // zstd's own default
constexpr int kZstdWindowLogMax = 24;  // 16 MiB: what zstd's CLI packs with up to level 19

bool StartsWith(std::string_view head, std::string_view magic) {
  return head.size() >= magic.size() && head.compare(0, magic.size(), magic) == 0;
}

// What every unpacker shares: the packed bytes, read ahead in chunks.
class Unpacker : public ByteReader {
 public:
  explicit Unpacker(std::unique_ptr<ByteReader> packed) : packed_(std::move(packed)) {}

  // Loops until there are bytes to return, because a step may use up input, such as a header,
  // without making output. 0 is returned only between members with no input left, so `size` must
  // be above 0 for the caller to tell data from the end.
  ssize_t Read(char* buf, size_t size) override {
    if (failed_) return -1;
    for (;;) {
      // Must come before the tests below: only after a refill does avail_ == 0 prove that the
      // packed data has ended, rather than that the buffer is used up.
      if (!Refill()) return FailedWith(*packed_);
      if (between_) {
        // After a member the data ends, or another member begins.
        if (avail_ == 0) return 0;
        if (!NextMember()) return -1;
        between_ = false;
      }
      bool memberEnded = false;
      size_t made = 0;
      if (!Step(buf, size, made, memberEnded)) return -1;
      // Set before returning output, so that a step which both makes bytes and ends the member
      // leaves the next member to the next call. An empty member makes nothing and simply goes
      // round the loop.
      between_ = memberEnded;
      if (made > 0) return static_cast<ssize_t>(made);
      // Tested only when the step made nothing: a codec can still hold output after its last input
      // byte, and that is handed out first. Input that ends inside a member then fails here
      // instead of passing as a shorter file.
      if (!between_ && avail_ == 0 && atEnd_) {
        Failed("the compressed data is cut off");
        return -1;
      }
    }
  }

 protected:
  // Unpacks from next_/avail_ into buf: `made` bytes, `memberEnded` when
  // the current member is complete. False with error_ on bad data.
  virtual bool Step(char* buf, size_t size, size_t& made, bool& memberEnded) = 0;
  // Starts the next member; false with error_.
  virtual bool NextMember() = 0;

  // Records why the data cannot be unpacked; false, for Step.
  bool Failed(const std::string& why) {
    error_ = why;
    damaged_ = true;
    failed_ = true;
    return false;
  }
  // Reads only once the buffer is used up, so unread bytes are never overwritten, and not again
  // after the end was seen. False means the packed reader failed; that error goes through
  // FailedWith in Read and does not set damaged_ here.
  bool Refill() {
    if (avail_ > 0 || atEnd_) return true;
    ssize_t n = packed_->Read(in_.get(), kPackedChunk);
    if (n < 0) return false;
    atEnd_ = n == 0;
    next_ = in_.get();
    avail_ = static_cast<size_t>(n);
    return true;
  }
  void Consumed(size_t n) {
    next_ += n;
    avail_ -= n;
  }

  // The unread part of in_: Step takes bytes from its front and reports them through Consumed.
  // Both change with each refill.
  const char* next_ = nullptr;
  size_t avail_ = 0;
  bool atEnd_ = false;

 private:
  std::unique_ptr<ByteReader> packed_;
  std::unique_ptr<char[]> in_{new char[kPackedChunk]};
  // True after a complete member. Starts false, so packed data of zero bytes counts as cut off,
  // not as an empty file.
  bool between_ = false;
  bool failed_ = false;
};

class GzipUnpacker : public Unpacker {
 public:
  explicit GzipUnpacker(std::unique_ptr<ByteReader> packed) : Unpacker(std::move(packed)) {
    ready_ = inflateInit2(&z_, kGzipWindow) == Z_OK;
  }
  ~GzipUnpacker() override {
    if (ready_) inflateEnd(&z_);
  }

 protected:
  bool Step(char* buf, size_t size, size_t& made, bool& memberEnded) override {
    if (!ready_) return Failed("cannot start zlib");
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(next_));
    z_.avail_in = static_cast<uInt>(avail_);
    z_.next_out = reinterpret_cast<Bytef*>(buf);
    z_.avail_out = static_cast<uInt>(std::min<size_t>(size, UINT32_MAX));
    int rc = inflate(&z_, Z_NO_FLUSH);
    Consumed(avail_ - z_.avail_in);
    made = reinterpret_cast<char*>(z_.next_out) - buf;
    memberEnded = rc == Z_STREAM_END;
    // Z_BUF_ERROR means no progress was possible. With the input used up that only asks for more,
    // and Read refills or reports the cut; with input left it is a failure. Consumed has already
    // run, so avail_ is what remains.
    if (rc == Z_OK || rc == Z_STREAM_END || (rc == Z_BUF_ERROR && avail_ == 0)) return true;
    return Failed(std::string("not intact gzip data: ") + (z_.msg ? z_.msg : zError(rc)));
  }
  // Keeps the allocated state and expects a new gzip header. Bytes behind a member that are no
  // such header therefore fail in the next Step.
  bool NextMember() override {
    if (inflateReset(&z_) == Z_OK) return true;
    return Failed("cannot restart zlib");
  }

 private:
  z_stream z_{};
  bool ready_ = false;
};

class Bzip2Unpacker : public Unpacker {
 public:
  explicit Bzip2Unpacker(std::unique_ptr<ByteReader> packed) : Unpacker(std::move(packed)) {
    ready_ = BZ2_bzDecompressInit(&bz_, 0, 0) == BZ_OK;
  }
  ~Bzip2Unpacker() override {
    if (ready_) BZ2_bzDecompressEnd(&bz_);
  }

 protected:
  bool Step(char* buf, size_t size, size_t& made, bool& memberEnded) override {
    if (!ready_) return Failed("cannot start bzip2");
    bz_.next_in = const_cast<char*>(next_);
    bz_.avail_in = static_cast<unsigned>(std::min<size_t>(avail_, UINT32_MAX));
    bz_.next_out = buf;
    bz_.avail_out = static_cast<unsigned>(std::min<size_t>(size, UINT32_MAX));
    size_t before = bz_.avail_in;
    int rc = BZ2_bzDecompress(&bz_);
    Consumed(before - bz_.avail_in);
    made = bz_.next_out - buf;
    memberEnded = rc == BZ_STREAM_END;
    if (rc == BZ_OK || rc == BZ_STREAM_END) return true;
    return Failed("not intact bzip2 data (" + std::to_string(rc) + ")");
  }
  // bzlib has no reset, so the state is freed and built anew. Clearing bz_ gives Init null
  // allocator pointers, which select its defaults. If Init fails, ready_ becomes false and the
  // destructor does not free the state a second time.
  bool NextMember() override {
    BZ2_bzDecompressEnd(&bz_);
    bz_ = bz_stream();
    ready_ = BZ2_bzDecompressInit(&bz_, 0, 0) == BZ_OK;
    if (ready_) return true;
    return Failed("cannot restart bzip2");
  }

 private:
  bz_stream bz_{};
  bool ready_ = false;
};

std::string LzmaCause(lzma_ret rc) {
  switch (rc) {
    case LZMA_MEMLIMIT_ERROR:
      return "it needs more memory to unpack than a bundle may take";
    case LZMA_FORMAT_ERROR:
      return "not xz data";
    case LZMA_OPTIONS_ERROR:
      return "xz options this library does not know";
    case LZMA_DATA_ERROR:
      return "damaged xz data";
    case LZMA_BUF_ERROR:
      return "the compressed data is cut off";
    default:
      return "xz error " + std::to_string(rc);
  }
}

// liblzma reads one member after another itself (LZMA_CONCATENATED).
class XzUnpacker : public Unpacker {
 public:
  explicit XzUnpacker(std::unique_ptr<ByteReader> packed) : Unpacker(std::move(packed)) {
    // The limit is compared with what the stream's dictionary needs. An 8 MiB dictionary fits into
    // the 16 MiB; a 16 MiB one does not, as the decoder needs some memory besides it, and Step
    // then fails with LZMA_MEMLIMIT_ERROR.
    ready_ = lzma_stream_decoder(&xz_, kXzMemoryLimit, LZMA_CONCATENATED) == LZMA_OK;
  }
  ~XzUnpacker() override { lzma_end(&xz_); }

 protected:
  bool Step(char* buf, size_t size, size_t& made, bool& memberEnded) override {
    if (!ready_) return Failed("cannot start xz");
    xz_.next_in = reinterpret_cast<const uint8_t*>(next_);
    xz_.avail_in = avail_;
    xz_.next_out = reinterpret_cast<uint8_t*>(buf);
    xz_.avail_out = size;
    // With LZMA_CONCATENATED the decoder cannot know that no further member follows until it is
    // told with LZMA_FINISH, and only then answers LZMA_STREAM_END. Without this switch intact
    // files would end as cut off.
    lzma_ret rc = lzma_code(&xz_, atEnd_ && avail_ == 0 ? LZMA_FINISH : LZMA_RUN);
    Consumed(avail_ - xz_.avail_in);
    made = reinterpret_cast<char*>(xz_.next_out) - buf;
    memberEnded = false;
    if (rc == LZMA_STREAM_END) {
      memberEnded = true;
      return true;
    }
    if (rc == LZMA_OK || (rc == LZMA_BUF_ERROR && made > 0)) return true;
    return Failed(LzmaCause(rc));
  }
  // Only after the end of all members with more bytes behind them: that
  // cannot be, liblzma took them as padding or failed.
  bool NextMember() override { return Failed("data after the end of the xz stream"); }

 private:
  lzma_stream xz_ = LZMA_STREAM_INIT;
  bool ready_ = false;
};

#ifdef VELD_HAVE_ZSTD
// zstd reads one frame after another itself; a frame ends where it
// answers 0.
class ZstdUnpacker : public Unpacker {
 public:
  explicit ZstdUnpacker(std::unique_ptr<ByteReader> packed)
      : Unpacker(std::move(packed)), z_(ZSTD_createDStream()) {
    // Frames that need a window above 2^24 bytes are refused by ZSTD_decompressStream, which
    // bounds the memory one reader can take.
    if (z_) ZSTD_DCtx_setParameter(z_, ZSTD_d_windowLogMax, kZstdWindowLogMax);
  }
  ~ZstdUnpacker() override { ZSTD_freeDStream(z_); }

 protected:
  bool Step(char* buf, size_t size, size_t& made, bool& memberEnded) override {
    if (!z_) return Failed("cannot start zstd");
    ZSTD_inBuffer in{next_, avail_, 0};
    ZSTD_outBuffer out{buf, size, 0};
    size_t rc = ZSTD_decompressStream(z_, &out, &in);
    Consumed(in.pos);
    made = out.pos;
    if (ZSTD_isError(rc)) {
      return Failed(std::string("not intact zstd data: ") + ZSTD_getErrorName(rc));
    }
    // 0: a frame is complete and all of it handed out.
    memberEnded = rc == 0;
    return true;
  }
  // Nothing to restart: after a finished frame the next ZSTD_decompressStream call begins a new
  // one by itself.
  bool NextMember() override { return true; }

 private:
  ZSTD_DStream* z_;
};
#endif

// What every packer shares: the packed bytes go to `out` in chunks.
class Packer : public ByteWriter {
 public:
  explicit Packer(std::unique_ptr<ByteWriter> out) : out_(std::move(out)) {}
  int Write(std::string_view bytes) override {
    if (!ok_) return -1;
    // Nothing to pack: bzip2 and xz take a call without progress as misuse.
    if (bytes.empty()) return 0;
    return Run(bytes, false) ? 0 : -1;
  }
  // Ends the packed data first, then the writer below, since Run still emits the codec's remaining
  // bytes and the format's trailer. An error of that writer is copied, so error() on the packer
  // names the cause.
  int Finish() override {
    if (!ok_ || !Run(std::string_view(), true)) return -1;
    if (out_->Finish() == 0) return 0;
    Failed(out_->error());
    return -1;
  }

 protected:
  // Packs `bytes` (and, with `last`, ends the data), handing full chunks to
  // Emit. False with error_.
  virtual bool Run(std::string_view bytes, bool last) = 0;

  // Codecs collect input before they give output, so many calls bring nothing; those do not reach
  // `out_`.
  bool Emit(const char* data, size_t size) {
    if (size == 0 || out_->Write(std::string_view(data, size)) == 0) return true;
    return Failed(out_->error());
  }
  bool Failed(const std::string& why) {
    error_ = why;
    ok_ = false;
    return false;
  }
  char* Chunk() { return chunk_.get(); }

  // Cleared by Failed, also from a constructor: a codec that could not start shows up as -1 from
  // the first Write or Finish.
  bool ok_ = true;

 private:
  std::unique_ptr<ByteWriter> out_;
  std::unique_ptr<char[]> chunk_{new char[kPackedChunk]};
};

class GzipPacker : public Packer {
 public:
  explicit GzipPacker(std::unique_ptr<ByteWriter> out) : Packer(std::move(out)) {
    ready_ = deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindow, 8,
                          Z_DEFAULT_STRATEGY) == Z_OK;
    if (!ready_) Failed("cannot start zlib");
  }
  ~GzipPacker() override {
    if (ready_) deflateEnd(&z_);
  }

 protected:
  bool Run(std::string_view bytes, bool last) override {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z_.avail_in = static_cast<uInt>(bytes.size());
    for (;;) {
      z_.next_out = reinterpret_cast<Bytef*>(Chunk());
      z_.avail_out = kPackedChunk;
      int rc = deflate(&z_, last ? Z_FINISH : Z_NO_FLUSH);
      // The only code treated as failure. Z_BUF_ERROR is harmless here: it comes when the previous
      // round filled the chunk exactly and nothing was left to do.
      if (rc == Z_STREAM_ERROR) return Failed("zlib failed");
      if (!Emit(Chunk(), kPackedChunk - z_.avail_out)) return false;
      // A full chunk (avail_out 0) may mean that deflate holds more output, so used-up input alone
      // does not end the loop. With `last`, only Z_STREAM_END shows that the trailer is out.
      if (last ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) return true;
    }
  }

 private:
  z_stream z_{};
  bool ready_ = false;
};

class Bzip2Packer : public Packer {
 public:
  explicit Bzip2Packer(std::unique_ptr<ByteWriter> out) : Packer(std::move(out)) {
    ready_ = BZ2_bzCompressInit(&bz_, kBzip2BlockSize, 0, 0) == BZ_OK;
    if (!ready_) Failed("cannot start bzip2");
  }
  ~Bzip2Packer() override {
    if (ready_) BZ2_bzCompressEnd(&bz_);
  }

 protected:
  bool Run(std::string_view bytes, bool last) override {
    bz_.next_in = const_cast<char*>(bytes.data());
    bz_.avail_in = static_cast<unsigned>(bytes.size());
    for (;;) {
      bz_.next_out = Chunk();
      bz_.avail_out = kPackedChunk;
      int rc = BZ2_bzCompress(&bz_, last ? BZ_FINISH : BZ_RUN);
      if (rc < 0) return Failed("bzip2 failed (" + std::to_string(rc) + ")");
      if (!Emit(Chunk(), kPackedChunk - bz_.avail_out)) return false;
      // Unlike the gzip loop this stops as soon as the input is used up, even with a full chunk:
      // another BZ_RUN without input would be an error. Output still held comes with the next
      // Write or with Finish.
      if (last ? rc == BZ_STREAM_END : bz_.avail_in == 0) return true;
    }
  }

 private:
  bz_stream bz_{};
  bool ready_ = false;
};

class XzPacker : public Packer {
 public:
  explicit XzPacker(std::unique_ptr<ByteWriter> out) : Packer(std::move(out)) {
    ready_ = lzma_easy_encoder(&xz_, kXzPreset, LZMA_CHECK_CRC64) == LZMA_OK;
    if (!ready_) Failed("cannot start xz");
  }
  ~XzPacker() override { lzma_end(&xz_); }

 protected:
  bool Run(std::string_view bytes, bool last) override {
    xz_.next_in = reinterpret_cast<const uint8_t*>(bytes.data());
    xz_.avail_in = bytes.size();
    for (;;) {
      xz_.next_out = reinterpret_cast<uint8_t*>(Chunk());
      xz_.avail_out = kPackedChunk;
      lzma_ret rc = lzma_code(&xz_, last ? LZMA_FINISH : LZMA_RUN);
      if (rc != LZMA_OK && rc != LZMA_STREAM_END) return Failed(LzmaCause(rc));
      if (!Emit(Chunk(), kPackedChunk - xz_.avail_out)) return false;
      // The extra round after an exactly full chunk may make no progress. liblzma accepts one such
      // call and answers LZMA_BUF_ERROR only to a second in a row, which Write prevents by
      // dropping empty input.
      if (last ? rc == LZMA_STREAM_END : (xz_.avail_in == 0 && xz_.avail_out != 0)) return true;
    }
  }

 private:
  lzma_stream xz_ = LZMA_STREAM_INIT;
  bool ready_ = false;
};

#ifdef VELD_HAVE_ZSTD
class ZstdPacker : public Packer {
 public:
  explicit ZstdPacker(std::unique_ptr<ByteWriter> out)
      : Packer(std::move(out)), z_(ZSTD_createCCtx()) {
    if (!z_ || ZSTD_isError(ZSTD_CCtx_setParameter(z_, ZSTD_c_compressionLevel, kZstdLevel))) {
      Failed("cannot start zstd");
    }
  }
  ~ZstdPacker() override { ZSTD_freeCCtx(z_); }

 protected:
  bool Run(std::string_view bytes, bool last) override {
    ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
    for (;;) {
      ZSTD_outBuffer out{Chunk(), kPackedChunk, 0};
      size_t rc = ZSTD_compressStream2(z_, &out, &in, last ? ZSTD_e_end : ZSTD_e_continue);
      if (ZSTD_isError(rc)) return Failed(std::string("zstd failed: ") + ZSTD_getErrorName(rc));
      if (!Emit(Chunk(), out.pos)) return false;
      // While continuing, rc is only a size hint and may be nonzero with all input taken, so
      // in.pos decides. At the end rc counts bytes still to be flushed, and 0 means the frame is
      // complete.
      if (last ? rc == 0 : in.pos == in.size) return true;
    }
  }

 private:
  ZSTD_CCtx* z_;
};
#endif

}  // namespace

// `head` should hold at least the first 6 bytes, the longest signature tested; a shorter one can
// miss its format and give kNone.
Packing PackingOf(std::string_view head) {
  if (StartsWith(head, "\x1f\x8b")) return Packing::kGzip;
  // The fourth byte is the block size digit, so "BZh9" matches while "BZh0" or a bare "BZh" does
  // not.
  if (head.size() >= 4 && StartsWith(head, "BZh") && head[3] >= '1' && head[3] <= '9') {
    return Packing::kBzip2;
  }
  // The length is given because the signature ends in a NUL, which a plain literal would lose,
  // leaving 5 bytes. The literal is split because "\xfd7" would read the 7 as another hex digit.
  if (StartsWith(head, std::string_view("\xfd"
                                        "7zXZ\0",
                                        6)))
    return Packing::kXz;
#ifdef VELD_HAVE_ZSTD
  if (StartsWith(head, "\x28\xb5\x2f\xfd")) return Packing::kZstd;
#endif
  return Packing::kNone;
}

const char* PackingName(Packing packing) {
  switch (packing) {
    case Packing::kGzip:
      return "gzip";
    case Packing::kBzip2:
      return "bzip2";
    case Packing::kXz:
      return "xz";
    case Packing::kZstd:
      return "zstd";
    case Packing::kNone:
      break;
  }
  return "";
}

// Takes over `packed`. For kNone, and for kZstd in a build without zstd, whose case falls through,
// the same reader comes back and delivers its bytes unchanged.
std::unique_ptr<ByteReader> Unpacked(Packing packing, std::unique_ptr<ByteReader> packed) {
  switch (packing) {
    case Packing::kGzip:
      return std::make_unique<GzipUnpacker>(std::move(packed));
    case Packing::kBzip2:
      return ReadingAhead(std::make_unique<Bzip2Unpacker>(std::move(packed)));
    case Packing::kXz:
      return ReadingAhead(std::make_unique<XzUnpacker>(std::move(packed)));
    case Packing::kZstd:
#ifdef VELD_HAVE_ZSTD
      return std::make_unique<ZstdUnpacker>(std::move(packed));
#endif
    case Packing::kNone:
      break;
  }
  return packed;
}

// The counterpart of Unpacked, with the same fall-through: without a codec the caller gets `out`
// itself back. In either case the caller finishes the returned writer, and a packer finishes `out`
// in turn.
std::unique_ptr<ByteWriter> Packed(Packing packing, std::unique_ptr<ByteWriter> out) {
  switch (packing) {
    case Packing::kGzip:
      return std::make_unique<GzipPacker>(std::move(out));
    case Packing::kBzip2:
      return WritingBehind(std::make_unique<Bzip2Packer>(std::move(out)));
    case Packing::kXz:
      return WritingBehind(std::make_unique<XzPacker>(std::move(out)));
    case Packing::kZstd:
#ifdef VELD_HAVE_ZSTD
      return std::make_unique<ZstdPacker>(std::move(out));
#endif
    case Packing::kNone:
      break;
  }
  return out;
}

}  // namespace veldmask
