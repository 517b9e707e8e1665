#include "text_encoding.h"

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <array>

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
      std::string_view("\x1f\x8b\x08", 3),                      // packed data in a packed file
      std::string_view("\xfd"                                   // xz
                       "7zXZ\0",
                       6),
      std::string_view("\x28\xb5\x2f\xfd", 4),  //
  };
  for (std::string_view signature : kSignatures) {
    if (StartsWith(head, signature)) return true;
  }
  bool bzip2 = head.size() >= 10 && StartsWith(head, "BZh") && head[3] >= '1' && head[3] <= '9' &&
               head.compare(4, 6, "1AY&SY") == 0;
  if (bzip2) return true;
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

bool IsHighSurrogate(uint32_t u) { return u >= 0xd800 && u < 0xdc00; }
bool IsLowSurrogate(uint32_t u) { return u >= 0xdc00 && u < 0xe000; }

// The blocks of the scripts, signs and punctuation that text is written
// in, from Latin through Cyrillic and Arabic to the ideographs and Hangul.
bool IsScriptUnit(uint32_t u) {
  static const struct {
    uint32_t first, last;
  } kBlocks[] = {
      {0x00a0, 0x058f},  // Latin, IPA, Greek, Cyrillic, Armenian
      {0x0590, 0x06ff},  // Hebrew, Arabic
      {0x0900, 0x0e7f},  // Indic scripts, Thai
      {0x10a0, 0x10ff},  // Georgian
      {0x1e00, 0x1fff},  // more Latin and Greek
      {0x2000, 0x27bf},  // punctuation, currency, arrows, maths, boxes, symbols
      {0x2e80, 0x33ff},  // radicals, CJK punctuation, kana, enclosed signs
      {0x3400, 0x4dbf},  //
      {0x4e00, 0x9fff},  // ideographs
      {0xac00, 0xd7a3},  // Hangul
      {0xf900, 0xfaff},  //
      {0xfe30, 0xfe4f},  //
      {0xfeff, 0xfeff},  // a byte order mark inside the text
      {0xff00, 0xffef},  // full-width forms
  };
  if (u < 0x80) return !IsBinaryControl(u);
  // Asked for every unit of a stretch read as UTF-16: most high bytes lie
  // wholly inside a block or outside all of them, and only the others need
  // the list.
  enum : uint8_t { kNone, kAll, kSome };
  static const auto kByHighByte = [] {
    std::array<uint8_t, 256> by{};
    for (uint32_t high = 0; high < 256; ++high) {
      uint32_t first = high << 8, last = first | 0xff;
      bool all = false, some = false;
      for (const auto& block : kBlocks) {
        all = all || (block.first <= first && last <= block.last);
        some = some || (block.first <= last && first <= block.last);
      }
      by[high] = all ? kAll : some ? kSome : kNone;
    }
    return by;
  }();
  uint8_t high = u <= 0xffff ? kByHighByte[u >> 8] : uint8_t{kSome};
  if (high != kSome) return high == kAll;
  for (const auto& block : kBlocks) {
    if (u >= block.first && u <= block.last) return true;
  }
  return false;
}

// Code units no text holds: C1 controls, private use, non-characters.
bool IsOddUnit(uint32_t u) {
  return IsBinaryControl(u) || (u >= 0x80 && u < 0xa0) || (u >= 0xe000 && u < 0xf900) ||
         u == 0xfffe || u == 0xffff;
}

bool IsPrintableAscii(uint32_t c) { return c >= 0x20 && c < 0x7f; }

// What bytes look like read as UTF-16 in one byte order.
struct Utf16Evidence {
  size_t units = 0;       // code units but NUL (a crash's zeros say nothing)
  size_t zeroHigh = 0;    // ASCII and Latin-1 (log words, spaces, line ends), not before NULs
  size_t inWords = 0;     // ... of these, those right after another
  size_t zeroLow = 0;     // the same seen in the other byte order
  size_t odd = 0;         // units no text holds, and surrogates without their partner
  size_t script = 0;      // units of a script, sign or punctuation
  size_t asciiPairs = 0;  // units both of whose bytes are printable ASCII
};

Utf16Evidence Utf16EvidenceOf(std::string_view bytes, bool bigEndian) {
  Utf16Evidence e;
  size_t pairs = bytes.size() / 2;
  auto unitAt = [&](size_t i) { return i < pairs ? Unit(bytes, 2 * i, bigEndian) : 1; };
  bool afterZeroHigh = false;
  // Each unit is read once: as the next one, then as the one looked at.
  uint32_t next = unitAt(0);
  for (size_t i = 0; i < pairs; ++i) {
    uint32_t unit = next;
    next = unitAt(i + 1);
    bool zeroHigh = false;
    if (unit != 0 && next != 0) {  // a run of NULs begins or ends with no text
      zeroHigh = unit < 0x100;
      if (zeroHigh) ++e.zeroHigh;
      if (zeroHigh && afterZeroHigh) ++e.inWords;
      if ((unit & 0xff) == 0 && unit >= 0x100) ++e.zeroLow;
    }
    afterZeroHigh = zeroHigh;
    if (unit == 0) continue;
    if (unit >= 0x100 && IsPrintableAscii(unit >> 8) && IsPrintableAscii(unit & 0xff)) {
      ++e.asciiPairs;
    }
    ++e.units;
    if (IsHighSurrogate(unit) && IsLowSurrogate(next)) {
      e.script += 2;
      ++e.units;
      ++i;
      next = unitAt(i + 1);
      afterZeroHigh = false;
    } else if (IsScriptUnit(unit)) {
      ++e.script;
    } else if (IsOddUnit(unit) || IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
      ++e.odd;
    }
  }
  return e;
}

// Read this way the bytes are text: hardly a unit no text holds (a few
// allowed in a short one), nearly all of them letters, signs or
// punctuation of some script.
bool PlausibleUtf16(const Utf16Evidence& e) {
  constexpr size_t kStray = 2;
  return e.units > 0 && e.odd * 100 <= e.units * 3 + kStray * 100 && e.script * 10 >= e.units * 9;
}

// The mark of UTF-16 text: some units (log words, numbers, spaces, line
// ends) have a zero high byte, in words of several, and next to none the
// other way round. Bytes with NULs in them do not show that: a crash's
// runs of NULs are not counted, fields split by NUL (a command line) have
// them in both byte orders and one field after the other, never in words.
bool HasUtf16Ascii(const Utf16Evidence& e) {
  constexpr size_t kSome = 4;
  return e.zeroHigh > 0 && e.inWords * 2 >= e.zeroHigh && e.zeroLow * 6 <= e.zeroHigh &&
         (e.zeroHigh >= kSome || e.zeroHigh * 20 >= e.units);
}

// The length of the UTF-8 sequence at `at` (1 to 4), 0 when there is none
// there; a sequence cut off by the end of `bytes` counts as whole.
size_t Utf8SequenceAt(std::string_view bytes, size_t at) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  size_t want = lead >= 0xc2 && lead < 0xe0   ? 2
                : lead >= 0xe0 && lead < 0xf0 ? 3
                : lead >= 0xf0 && lead < 0xf5 ? 4
                                              : 0;
  for (size_t i = 1; i < want; ++i) {
    if (at + i < bytes.size() && (byte(at + i) & 0xc0) != 0x80) return 0;
  }
  return want;
}

// NULs this many in a row are a crash's zeros; fewer stand between
// characters.
constexpr size_t kNulRun = 4;

// NULs that stand between characters, in runs shorter than kNulRun.
size_t StrayNuls(std::string_view bytes) {
  size_t stray = 0;
  for (size_t at = bytes.find('\0'); at != std::string_view::npos; at = bytes.find('\0', at)) {
    size_t end = std::min(bytes.find_first_not_of('\0', at), bytes.size());
    if (end - at < kNulRun) stray += end - at;
    at = end;
  }
  return stray;
}

// Bytes that are text as bytes: UTF-8, Latin-1 or a mix, with hardly a
// control character (C1 ones too, outside UTF-8) and no NUL outside runs
// of them. UTF-16 fails this: its ASCII has a NUL in every other byte,
// its other scripts are full of control bytes.
bool TextAsBytes(std::string_view bytes) {
  size_t controls = 0, characters = 0, strayNuls = 0;
  for (size_t at = 0; at < bytes.size();) {
    if (bytes[at] == '\0') {
      size_t end = bytes.find_first_not_of('\0', at);
      end = end == std::string_view::npos ? bytes.size() : end;
      if (end - at < kNulRun) strayNuls += end - at;
      at = end;
      continue;
    }
    ++characters;
    size_t length = Utf8SequenceAt(bytes, at);
    auto c = static_cast<unsigned char>(bytes[at]);
    if (IsBinaryControl(c) || (length == 0 && c >= 0x80 && c < 0xa0)) ++controls;
    at += length == 0 ? 1 : length;
  }
  return strayNuls * 100 <= bytes.size() && !TooManyControls(controls, characters);
}

// Whether `bytes` (read as UTF-16) hold `window` bytes in a row of bytes
// text: UTF-16 holds a zero byte in any few hundred (a line end, a space, a
// digit), and its other scripts read as bytes full of control characters.
bool HoldsBytesText(std::string_view bytes, size_t window) {
  const size_t step = std::max<size_t>(window / 8, 2);
  for (size_t at = 0; at + window <= bytes.size(); at += step) {
    std::string_view part = bytes.substr(at, window);
    if (memchr(part.data(), '\0', part.size()) == nullptr && TextAsBytes(part)) return true;
  }
  return false;
}

// Bytes text read as UTF-16 (log words between the UTF-16 ones): most of
// the units that are no ASCII have two printable ASCII bytes, where those
// of real text (ideographs, Cyrillic, Hangul) have a quarter at the most.
bool HoldsAsciiPairs(const Utf16Evidence& e) {
  constexpr size_t kSome = 16;
  size_t other = e.units - std::min(e.units, e.zeroHigh);
  return e.asciiPairs >= kSome && e.asciiPairs * 10 > other * 6;
}

// UTF-16 with its ASCII is text even with some control characters in it;
// with many, it is no text at all, and bytes it is not either.
TextEncoding Utf16WithAscii(const Utf16Evidence& e, TextEncoding utf16) {
  return e.odd * 8 <= e.units ? utf16 : TextEncoding::kBinary;
}

// The same for a file's first bytes: with a stretch of bytes text among
// them, the file mixes encodings and cannot be masked as one.
TextEncoding Utf16HeadWithAscii(std::string_view head, const Utf16Evidence& e, TextEncoding utf16) {
  constexpr size_t kBytesStretch = 256;
  if (HoldsBytesText(head, kBytesStretch) || HoldsAsciiPairs(e)) return TextEncoding::kBinary;
  return Utf16WithAscii(e, utf16);
}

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
    return GiveHeld(ready_, &at_, buf, size);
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
    if (ChangesEncoding(units, bigEndian_ ? TextEncoding::kUtf16Be : TextEncoding::kUtf16Le)) {
      error_ = "the text changes from UTF-16 to another encoding";
      damaged_ = true;
      return -1;
    }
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

bool ChangesEncoding(std::string_view stretch, TextEncoding encoding) {
  if (encoding == TextEncoding::kBytes) {
    if (memchr(stretch.data(), '\0', stretch.size()) == nullptr) return false;
    return HasUtf16Ascii(Utf16EvidenceOf(stretch, false)) ||
           HasUtf16Ascii(Utf16EvidenceOf(stretch, true));
  }
  constexpr size_t kWindow = 4096;
  return HoldsBytesText(stretch, kWindow) ||
         HoldsAsciiPairs(Utf16EvidenceOf(stretch, encoding == TextEncoding::kUtf16Be));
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

TextEncoding ClassifyText(std::string_view head) {
  if (head.empty() || StartsWith(head, "\xef\xbb\xbf")) return TextEncoding::kBytes;
  // UTF-32's mark begins as UTF-16's does; what follows it is judged below.
  bool bomLe =
      StartsWith(head, "\xff\xfe") && !StartsWith(head, std::string_view("\xff\xfe\0\0", 4));
  bool bomBe = StartsWith(head, "\xfe\xff");
  if (bomLe || bomBe) {
    // Two bytes that look like a byte order mark are trusted only when
    // the text after them reads as UTF-16; Latin-1 text may begin with
    // "\xff\xfe" too, and read as UTF-16 its items would become ideographs
    // and go out unmasked. What reads as neither is left out.
    TextEncoding utf16 = bomLe ? TextEncoding::kUtf16Le : TextEncoding::kUtf16Be;
    std::string_view rest = head.substr(2);
    Utf16Evidence e = Utf16EvidenceOf(rest, bomBe);
    if (rest.empty()) return utf16;
    if (HasUtf16Ascii(e)) return Utf16HeadWithAscii(rest, e, utf16);
    if (TextAsBytes(rest)) return TextEncoding::kBytes;
    return PlausibleUtf16(e) ? utf16 : TextEncoding::kBinary;
  }
  if (HasBinarySignature(head)) return TextEncoding::kBinary;
  // UTF-16's ASCII has a zero byte in every unit: without a NUL byte the
  // head cannot be that, and most logs are spared reading it as UTF-16
  // twice.
  bool hasNul = memchr(head.data(), '\0', head.size()) != nullptr;
  for (TextEncoding utf16 : {TextEncoding::kUtf16Le, TextEncoding::kUtf16Be}) {
    if (!hasNul) break;
    Utf16Evidence e = Utf16EvidenceOf(head, utf16 == TextEncoding::kUtf16Be);
    if (HasUtf16Ascii(e)) return Utf16HeadWithAscii(head, e, utf16);
  }
  // Text with a NUL between nearly every two characters (UTF-32, and
  // other encodings of wide characters) hides its items from the engine:
  // masked as bytes, it would go out as it came.
  if (hasNul && StrayNuls(head) * 5 > head.size() * 2) return TextEncoding::kBinary;
  // Counted for every file's first 8 KiB: a table, no branch per byte.
  static const auto kIsControl = [] {
    std::array<uint8_t, 256> is{};
    for (uint32_t c = 1; c < 256; ++c) is[c] = IsBinaryControl(c);
    return is;
  }();
  size_t controls = 0, nuls = 0;
  for (char c : head) {
    controls += kIsControl[static_cast<unsigned char>(c)];
    nuls += c == '\0';
  }
  return TooManyControls(controls, head.size() - nuls) ? TextEncoding::kBinary
                                                       : TextEncoding::kBytes;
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
