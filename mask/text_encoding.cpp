#include "text_encoding.h"

#include <stdint.h>

namespace veldmask {

namespace {

constexpr size_t kCodedChunk = 64 * 1024;

bool StartsWith(std::string_view head, std::string_view magic) {
  return head.size() >= magic.size() && head.compare(0, magic.size(), magic) == 0;
}

// Signatures of files that hold no text, whatever their bytes look like.
bool HasBinarySignature(std::string_view head) {
  static const std::string_view kSignatures[] = {
      std::string_view("\177ELF", 4),                           // programs, libraries, core dumps
      std::string_view("\x89PNG\r\n\x1a\n", 8),                 // images
      std::string_view("\xff\xd8\xff", 3),                      //
      "GIF87a",                                                 //
      "GIF89a",                                                 //
      "%PDF-",                                                  // documents
      std::string_view("\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1", 8),  // Office documents
      std::string_view("PK\x03\x04", 4),                        // zip archives, Office XML
      std::string_view("PK\x05\x06", 4),                        //
      std::string_view("7z\xbc\xaf\x27\x1c", 6),                //
      std::string_view("Rar!\x1a\x07", 6),                      //
      std::string_view("SQLite format 3\0", 16),                // databases
      "LPKSHHRH",                                               // systemd journal files
  };
  for (std::string_view signature : kSignatures) {
    if (StartsWith(head, signature)) return true;
  }
  constexpr size_t kTarMagicAt = 257;  // a tar header's "ustar"
  return head.size() >= kTarMagicAt + 5 && head.compare(kTarMagicAt, 5, "ustar") == 0;
}

// Control characters that text does not hold: all below a space except
// tab, line feed, vertical tab, form feed, carriage return, backspace and
// escape (terminal colours), and DEL. NUL is counted apart.
bool IsBinaryControl(uint32_t c) {
  if (c == 0x7f) return true;
  if (c == 0 || c >= 0x20) return false;
  return !(c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == '\b' || c == 0x1b);
}

// Binary data is full of control characters (random bytes: one in eight);
// text holds next to none. More than this share of the characters that are
// not NUL makes binary.
bool TooManyControls(size_t controls, size_t characters) { return controls * 100 > characters * 3; }

uint32_t Unit(std::string_view head, size_t at, bool bigEndian) {
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(head[i])); };
  return bigEndian ? (byte(at) << 8 | byte(at + 1)) : (byte(at + 1) << 8 | byte(at));
}

bool LooksLikeUtf16(std::string_view head, bool bigEndian) {
  size_t pairs = head.size() / 2;
  if (pairs < 2) return false;
  size_t highZero = 0, lowZero = 0, controls = 0, characters = 0;
  for (size_t i = 0; i < pairs; ++i) {
    bool first = head[2 * i] == '\0', second = head[2 * i + 1] == '\0';
    if (bigEndian ? first : second) ++highZero;
    if (bigEndian ? second : first) ++lowZero;
    uint32_t unit = Unit(head, 2 * i, bigEndian);
    if (unit == 0) continue;
    ++characters;
    if (IsBinaryControl(unit)) ++controls;
  }
  // Mostly Latin text: nearly every high byte zero, hardly a low one.
  return highZero * 10 >= pairs * 6 && lowZero * 10 <= pairs &&
         !TooManyControls(controls, characters);
}

// Two bytes that look like a byte order mark, then only printable ASCII:
// a text that happens to begin with "ÿþ" (or "þÿ"). Read as UTF-16 its
// addresses and names would turn into ideographs and go out unmasked.
bool PlainAsciiAfterMark(std::string_view head) {
  constexpr size_t kEnough = 16;  // bytes after the mark that make it sure
  std::string_view rest = head.substr(2);
  if (rest.size() < kEnough) return false;
  for (char c : rest) {
    bool printable = (c >= 0x20 && c < 0x7f) || c == '\t' || c == '\n' || c == '\r';
    if (!printable) return false;
  }
  return true;
}

void AppendUtf8(uint32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

bool IsHighSurrogate(uint32_t u) { return u >= 0xd800 && u < 0xdc00; }
bool IsLowSurrogate(uint32_t u) { return u >= 0xdc00 && u < 0xe000; }

class Utf16Decoder : public ByteReader {
 public:
  Utf16Decoder(bool bigEndian, std::unique_ptr<ByteReader> in,
               std::shared_ptr<Utf16Leftover> leftover)
      : bigEndian_(bigEndian), in_(std::move(in)), leftover_(std::move(leftover)) {}

  ssize_t Read(char* buf, size_t size) override {
    while (at_ == ready_.size()) {
      if (ended_) return 0;
      ready_.clear();
      at_ = 0;
      if (Decode() < 0) return -1;
    }
    size_t n = std::min(size, ready_.size() - at_);
    ready_.copy(buf, n, at_);
    at_ += n;
    return static_cast<ssize_t>(n);
  }

 private:
  // Decodes the next chunk of `in_` into ready_; at its end, what is left.
  ssize_t Decode() {
    ssize_t n = in_->Read(raw_.get() + odd_.size(), kCodedChunk);
    if (n < 0) return FailedWith(*in_);
    if (n == 0) {
      ended_ = true;
      if (high_ != 0) AppendUtf8(high_, ready_);
      high_ = 0;
      leftover_->bytes = odd_;
      return 0;
    }
    std::copy(odd_.begin(), odd_.end(), raw_.get());
    std::string_view units(raw_.get(), odd_.size() + static_cast<size_t>(n));
    size_t whole = units.size() & ~size_t(1);
    for (size_t i = 0; i < whole; i += 2) Take(Unit(units, i, bigEndian_));
    odd_.assign(units.substr(whole));
    return 0;
  }
  void Take(uint32_t unit) {
    if (high_ != 0) {
      if (IsLowSurrogate(unit)) {
        AppendUtf8(0x10000 + ((high_ - 0xd800) << 10) + (unit - 0xdc00), ready_);
        high_ = 0;
        return;
      }
      AppendUtf8(high_, ready_);  // a surrogate without its partner
      high_ = 0;
    }
    if (IsHighSurrogate(unit)) {
      high_ = unit;
    } else {
      AppendUtf8(unit, ready_);
    }
  }

  bool bigEndian_;
  std::unique_ptr<ByteReader> in_;
  std::shared_ptr<Utf16Leftover> leftover_;
  std::unique_ptr<char[]> raw_{new char[kCodedChunk + 1]};
  std::string odd_;    // a code unit's first byte, waiting for its second
  uint32_t high_ = 0;  // a high surrogate waiting for its low one
  std::string ready_;
  size_t at_ = 0;
  bool ended_ = false;
};

class Utf16Encoder : public ByteWriter {
 public:
  Utf16Encoder(bool bigEndian, std::unique_ptr<ByteWriter> out,
               std::shared_ptr<Utf16Leftover> leftover)
      : bigEndian_(bigEndian), out_(std::move(out)), leftover_(std::move(leftover)) {}

  int Write(std::string_view bytes) override {
    for (char c : bytes) {
      Take(static_cast<unsigned char>(c));
      if (coded_.size() >= kCodedChunk && Flush() < 0) return -1;
    }
    return 0;
  }
  int Finish() override {
    for (unsigned char c : partial_) Put(c);  // cut off: each byte as itself
    partial_.clear();
    coded_ += leftover_->bytes;
    if (Flush() < 0) return -1;
    if (out_->Finish() == 0) return 0;
    error_ = out_->error();
    return -1;
  }

 private:
  static size_t SequenceLength(unsigned char lead) {
    if (lead >= 0xc2 && lead < 0xe0) return 2;
    if (lead >= 0xe0 && lead < 0xf0) return 3;
    if (lead >= 0xf0 && lead < 0xf5) return 4;
    return 1;
  }
  void Take(unsigned char c) {
    if (!partial_.empty() && (c & 0xc0) != 0x80) {
      for (unsigned char p : partial_) Put(p);  // broken off: each byte as itself
      partial_.clear();
    }
    if (partial_.empty() && (c < 0x80 || SequenceLength(c) == 1)) {
      Put(c);
      return;
    }
    partial_ += static_cast<char>(c);
    size_t want = SequenceLength(static_cast<unsigned char>(partial_[0]));
    if (partial_.size() < want) return;
    uint32_t cp = static_cast<unsigned char>(partial_[0]) & (0xff >> (want + 1));
    for (size_t i = 1; i < want; ++i)
      cp = cp << 6 | (static_cast<unsigned char>(partial_[i]) & 0x3f);
    static const uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[want] || cp > 0x10ffff) {  // overlong or too large: no character
      for (unsigned char p : partial_) Put(p);
      partial_.clear();
      return;
    }
    partial_.clear();
    if (cp >= 0x10000) {
      Put(0xd800 + ((cp - 0x10000) >> 10));
      Put(0xdc00 + ((cp - 0x10000) & 0x3ff));
    } else {
      Put(cp);
    }
  }
  void Put(uint32_t unit) {
    char hi = static_cast<char>(unit >> 8), lo = static_cast<char>(unit & 0xff);
    coded_ += bigEndian_ ? hi : lo;
    coded_ += bigEndian_ ? lo : hi;
  }
  int Flush() {
    if (coded_.empty() || out_->Write(coded_) == 0) {
      coded_.clear();
      return 0;
    }
    error_ = out_->error();
    return -1;
  }

  bool bigEndian_;
  std::unique_ptr<ByteWriter> out_;
  std::shared_ptr<Utf16Leftover> leftover_;
  std::string partial_;  // the start of a UTF-8 sequence
  std::string coded_;
};

}  // namespace

TextEncoding ClassifyText(std::string_view head) {
  if (head.empty() || StartsWith(head, "\xef\xbb\xbf")) return TextEncoding::kBytes;
  bool bomLe = StartsWith(head, "\xff\xfe"), bomBe = StartsWith(head, "\xfe\xff");
  if ((bomLe || bomBe) && !PlainAsciiAfterMark(head)) {
    return bomLe ? TextEncoding::kUtf16Le : TextEncoding::kUtf16Be;
  }
  if (HasBinarySignature(head)) return TextEncoding::kBinary;
  if (LooksLikeUtf16(head, false)) return TextEncoding::kUtf16Le;
  if (LooksLikeUtf16(head, true)) return TextEncoding::kUtf16Be;
  size_t controls = 0, characters = 0;
  for (char c : head) {
    if (c == '\0') continue;
    ++characters;
    if (IsBinaryControl(static_cast<unsigned char>(c))) ++controls;
  }
  return TooManyControls(controls, characters) ? TextEncoding::kBinary : TextEncoding::kBytes;
}

const char* TextEncodingName(TextEncoding encoding) {
  switch (encoding) {
    case TextEncoding::kBytes:
      return "text";
    case TextEncoding::kUtf16Le:
      return "utf-16le";
    case TextEncoding::kUtf16Be:
      return "utf-16be";
    case TextEncoding::kBinary:
      break;
  }
  return "binary";
}

std::unique_ptr<ByteReader> Utf16Decoding(bool bigEndian, std::unique_ptr<ByteReader> in,
                                          std::shared_ptr<Utf16Leftover> leftover) {
  return std::make_unique<Utf16Decoder>(bigEndian, std::move(in), std::move(leftover));
}

std::unique_ptr<ByteWriter> Utf16Encoding(bool bigEndian, std::unique_ptr<ByteWriter> out,
                                          std::shared_ptr<Utf16Leftover> leftover) {
  return std::make_unique<Utf16Encoder>(bigEndian, std::move(out), std::move(leftover));
}

}  // namespace veldmask
