// Which files hold text, and in what encoding. The masking engine reads
// text as bytes that keep ASCII as it is: UTF-8, Latin-1 and files mixing
// the two pass unchanged; UTF-16 (with or without a byte order mark) is
// turned into UTF-8 on the way in and back into the same UTF-16 on the way
// out, byte for byte. What is neither (a core dump, an image, an archive)
// is binary.
#ifndef VELD_MASK_TEXT_ENCODING_H_
#define VELD_MASK_TEXT_ENCODING_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <string_view>

#include "byte_stream.h"

namespace veldmask {

enum class TextEncoding {
  kBytes,    // UTF-8, ASCII, Latin-1 or a mix: masked as it is
  kUtf16Le,  // little-endian UTF-16
  kUtf16Be,  // big-endian UTF-16
  kBinary,   // no text
};

// How many first bytes ClassifyText wants to see.
constexpr size_t kClassifyBytes = 8192;

// The encoding of a file (its unpacked content) whose first bytes are
// `head`. Stray NUL bytes, even long runs of them (a log cut off by a crash
// keeps the zeros of its unwritten blocks), do not make text binary; the
// control characters that binary data is full of, and the signatures of
// executables, images, archives and databases, do. UTF-16 without a byte
// order mark is told by its zero high bytes. An empty head is text.
TextEncoding ClassifyText(std::string_view head);

// Appends the UTF-8 of code point `c` (surrogates too: WTF-8).
void AppendUtf8(uint32_t c, std::string& out);

// Whether a stretch of a file that began as text of `encoding` holds text
// of another: UTF-16 words among bytes (kBytes), or a few KiB of bytes
// text without a zero byte in UTF-16 (kUtf16Le/kUtf16Be): a log that someone
// appended to in another encoding. Masked as the encoding it began with,
// its items there would go out; it cannot be masked as one file. Cheap for
// bytes without NUL.
bool ChangesEncoding(std::string_view stretch, TextEncoding encoding);

// "text", "utf-16le", "utf-16be", "binary".
const char* TextEncodingName(TextEncoding encoding);

// What a UTF-16 decoder leaves over at the end and its encoder must put
// back: a last odd byte, which is no character. Shared by the two ends of
// one file.
struct Utf16Leftover {
  std::string bytes;
};

// The UTF-16 of `in` as UTF-8. Each code unit comes back exactly: a
// surrogate without its partner is written in UTF-8's three-byte form, as
// if it were a character (WTF-8); a last odd byte goes to `leftover`.
std::unique_ptr<ByteReader> Utf16Decoding(bool bigEndian, std::unique_ptr<ByteReader> in,
                                          std::shared_ptr<Utf16Leftover> leftover);

// The inverse: takes the decoder's UTF-8 (with the masking engine's ASCII
// tokens in it) and writes UTF-16 to `out`, then `leftover`'s bytes at the
// end. A byte that is no UTF-8 (the engine never makes one) is written as
// the code unit of its value.
std::unique_ptr<ByteWriter> Utf16Encoding(bool bigEndian, std::unique_ptr<ByteWriter> out,
                                          std::shared_ptr<Utf16Leftover> leftover);

}  // namespace veldmask

#endif  // VELD_MASK_TEXT_ENCODING_H_
