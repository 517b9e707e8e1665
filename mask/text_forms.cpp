// The forms a bundle's files store text in: plain text in UTF-8, Latin-1 or
// UTF-16, and the same inside gzip, bzip2, xz and zstd (rotated logs, with
// several members too), masked inside and compressed again in their own
// format. Whatever holds no text is binary.
#include <veld/os/fd.h>

#include <memory>
#include <string>
#include <vector>

#include "byte_stream.h"
#include "packed_stream.h"
#include "text_encoding.h"
#include "text_stream.h"

namespace veldmask {

namespace {

static_assert(kClassifyBytes == kFormProbeBytes,
              "a file is judged on the same first bytes by FormOf and by its source");

// What a file's source found that its sink must repeat: the encoding of the
// (unpacked) text and what UTF-16 decoding left over.
struct FileShape {
  TextEncoding encoding = TextEncoding::kBytes;
  // The byte order mark the file begins with, as stored: kept from the
  // engine, which would take its bytes for letters glued to the first
  // word, and written back first.
  std::string mark;
  std::shared_ptr<Utf16Leftover> leftover = std::make_shared<Utf16Leftover>();
};

// The stored byte order mark at the start of `head` of this encoding. Text
// read as bytes may begin with what looks like UTF-16's mark (Latin-1
// "\xff\xfe"): kept from the engine all the same, so that an item right
// after it is no longer glued to two letters.
std::string MarkOf(std::string_view head, TextEncoding encoding) {
  std::vector<std::string_view> marks;
  if (encoding == TextEncoding::kBytes) marks = {"\xef\xbb\xbf", "\xff\xfe", "\xfe\xff"};
  if (encoding == TextEncoding::kUtf16Le) marks = {"\xff\xfe"};
  if (encoding == TextEncoding::kUtf16Be) marks = {"\xfe\xff"};
  for (std::string_view mark : marks) {
    if (head.compare(0, mark.size(), mark) == 0) return std::string(mark);
  }
  return "";
}

// The shape of the file this thread opened last: the engine creates a
// file's sink on the thread that just opened it for writing.
thread_local std::shared_ptr<FileShape> tOpened;

bool IsUtf16(TextEncoding encoding) {
  return encoding == TextEncoding::kUtf16Le || encoding == TextEncoding::kUtf16Be;
}

class FormSource : public TextSource {
 public:
  FormSource(Packing packing, veldos::UniqueFd file) : shape_(std::make_shared<FileShape>()) {
    reader_ = Unpacked(packing, DescriptorReader(std::move(file)));
    tOpened = shape_;
  }

  ssize_t Read(char* buf, size_t size) override {
    if (!started_) {
      ssize_t rc = Start();
      if (rc < 0) return rc;
    }
    ssize_t n = reader_->Read(buf, size);
    if (n < 0) return Failed();
    if (shape_->encoding == TextEncoding::kBytes &&
        ChangesEncoding(std::string_view(buf, static_cast<size_t>(n)), TextEncoding::kBytes)) {
      error_ = "the text changes to UTF-16";
      return kNotText;
    }
    return n;
  }

 private:
  // Judges the first unpacked bytes, as a plain file is judged on its
  // first bytes, and decodes from there on.
  ssize_t Start() {
    started_ = true;
    std::string head(kClassifyBytes, '\0');
    ssize_t n = ReadFull(*reader_, &head[0], head.size());
    if (n < 0) return Failed();
    head.resize(static_cast<size_t>(n));
    shape_->encoding = ClassifyText(head);
    if (shape_->encoding == TextEncoding::kBinary) return kNotText;
    shape_->mark = MarkOf(head, shape_->encoding);
    head.erase(0, shape_->mark.size());
    reader_ = PrefixedReader(std::move(head), std::move(reader_));
    if (IsUtf16(shape_->encoding)) {
      reader_ = Utf16Decoding(shape_->encoding == TextEncoding::kUtf16Be, std::move(reader_),
                              shape_->leftover);
    }
    return 0;
  }
  // Compressed data that does not unpack holds nothing that can be told
  // apart: no text. A file that cannot be read is a failure.
  ssize_t Failed() {
    error_ = reader_->error();
    return reader_->damaged() ? kNotText : kFailed;
  }

  std::shared_ptr<FileShape> shape_;
  std::unique_ptr<ByteReader> reader_;
  bool started_ = false;
};

class FormSink : public TextSink {
 public:
  FormSink(Packing packing, veldos::UniqueFd file, std::shared_ptr<FileShape> shape)
      : packing_(packing), file_(std::move(file)), shape_(std::move(shape)) {}

  int Write(std::string_view text) override {
    if (Writer().Write(text) == 0 && markWritten_) return 0;
    error_ = writer_->error();
    return -1;
  }
  int Finish() override {
    if (Writer().Finish() == 0 && markWritten_) return 0;
    error_ = writer_->error();
    return -1;
  }

 private:
  // Built at the first text, when the source has judged its first bytes.
  ByteWriter& Writer() {
    if (!writer_) {
      writer_ = Packed(packing_, DescriptorWriter(std::move(file_)));
      if (!shape_->mark.empty()) markWritten_ = writer_->Write(shape_->mark) == 0;
      if (IsUtf16(shape_->encoding)) {
        writer_ = Utf16Encoding(shape_->encoding == TextEncoding::kUtf16Be, std::move(writer_),
                                shape_->leftover);
      }
    }
    return *writer_;
  }

  Packing packing_;
  veldos::UniqueFd file_;
  std::shared_ptr<FileShape> shape_;
  std::unique_ptr<ByteWriter> writer_;
  bool markWritten_ = true;
};

class StoredForm : public TextForm {
 public:
  StoredForm(const char* name, Packing packing, TextEncoding encoding)
      : name_(name), packing_(packing), encoding_(encoding) {}
  const char* name() const override { return name_; }
  std::unique_ptr<TextSource> Open(veldos::UniqueFd file) const override {
    return std::make_unique<FormSource>(packing_, std::move(file));
  }
  // Pairs with this thread's last Open; without one, the text is stored
  // in the encoding FormOf saw.
  std::unique_ptr<TextSink> Create(veldos::UniqueFd file) const override {
    std::shared_ptr<FileShape> shape = std::move(tOpened);
    tOpened.reset();
    if (!shape) {
      shape = std::make_shared<FileShape>();
      shape->encoding = encoding_;
    }
    return std::make_unique<FormSink>(packing_, std::move(file), std::move(shape));
  }

 private:
  const char* name_;
  Packing packing_;
  TextEncoding encoding_;
};

}  // namespace

const TextForm* FormOf(std::string_view, std::string_view head, std::string& reason) {
  static const StoredForm kText("text", Packing::kNone, TextEncoding::kBytes);
  // Not "text": the engine copies "text" byte for byte itself, and this
  // one's mark is kept from it.
  static const StoredForm kMarkedText("marked-text", Packing::kNone, TextEncoding::kBytes);
  static const StoredForm kUtf16Le("utf-16le", Packing::kNone, TextEncoding::kUtf16Le);
  static const StoredForm kUtf16Be("utf-16be", Packing::kNone, TextEncoding::kUtf16Be);
  static const StoredForm kGzip("gzip", Packing::kGzip, TextEncoding::kBytes);
  static const StoredForm kBzip2("bzip2", Packing::kBzip2, TextEncoding::kBytes);
  static const StoredForm kXz("xz", Packing::kXz, TextEncoding::kBytes);
  static const StoredForm kZstd("zstd", Packing::kZstd, TextEncoding::kBytes);
  // A compressed file's text is judged by its source once unpacked.
  switch (PackingOf(head)) {
    case Packing::kGzip:
      return &kGzip;
    case Packing::kBzip2:
      return &kBzip2;
    case Packing::kXz:
      return &kXz;
    case Packing::kZstd:
      return &kZstd;
    case Packing::kNone:
      break;
  }
  switch (ClassifyText(head)) {
    case TextEncoding::kBytes:
      return MarkOf(head, TextEncoding::kBytes).empty() ? &kText : &kMarkedText;
    case TextEncoding::kUtf16Le:
      return &kUtf16Le;
    case TextEncoding::kUtf16Be:
      return &kUtf16Be;
    case TextEncoding::kBinary:
      break;
  }
  reason = "binary";
  return nullptr;
}

}  // namespace veldmask
