// The masked rewrite of stored files (compressed, UTF-16, or any bytes at
// all) on a real tree (made inside veld-sandbox only): personal items
// planted in the text leave no copy in the masked file, the masked file
// keeps its stored form, and the mapping turns its text back into the
// original's.
//
// The first input byte chooses the form: its low two bits the packer
// (gzip, bzip2, xz, zstd), the next two the encoding (bytes, UTF-16LE,
// UTF-16BE) or, with both set, the rest of the input stored as it is (any
// packed or unpacked data, damaged or not); the next one leaves UTF-16's
// byte order mark out.
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>

#include "byte_stream.h"
#include "fuzz_check.h"
#include "mask_tree.h"
#include "packed_stream.h"
#include "text_encoding.h"
#include "text_masker.h"
#include "text_stream.h"
#include "token_table.h"

namespace {

const char kDir[] = "/tmp/packed-fuzz";
const char kFile[] = "/tmp/packed-fuzz/messages";

// Each on a line of its own, twice: none may be left.
const char* const kPlanted[] = {"10.0.0.7", "jsmith@example.lan", "nas-vx420", "00:11:32:ab:cd:ef"};

const veldmask::Packing kPackings[] = {veldmask::Packing::kGzip, veldmask::Packing::kBzip2,
                                       veldmask::Packing::kXz, veldmask::Packing::kZstd};

class MemoryWriter : public veldmask::ByteWriter {
 public:
  explicit MemoryWriter(std::string& out) : out_(out) {}
  int Write(std::string_view bytes) override {
    out_.append(bytes);
    return 0;
  }
  int Finish() override { return 0; }

 private:
  std::string& out_;
};

// `text` stored as the choice says: encoded, then packed.
std::string Store(const std::string& text, veldmask::Packing packing, int encoding, bool mark) {
  std::string stored;
  std::unique_ptr<veldmask::ByteWriter> writer =
      veldmask::Packed(packing, std::make_unique<MemoryWriter>(stored));
  if (encoding != 0) {
    writer = veldmask::Utf16Encoding(encoding == 2, std::move(writer),
                                     std::make_shared<veldmask::Utf16Leftover>());
    if (mark) FUZZ_CHECK(writer->Write("\xef\xbb\xbf") == 0);  // U+FEFF, as Windows starts it
  }
  FUZZ_CHECK(writer->Write(text) == 0);
  FUZZ_CHECK(writer->Finish() == 0);
  return stored;
}

bool WriteWhole(const char* path, const std::string& bytes) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  return close(fd) == 0 && ok;
}

std::string ReadWhole(const char* path) {
  std::string bytes;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  char buf[65536];
  for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;) bytes.append(buf, n);
  close(fd);
  return bytes;
}

// The file's text through its form; false when it holds none. `encoding`
// gets what the form found in it.
bool TextOf(const char* path, std::string& text, std::string& form,
            veldmask::TextEncoding& encoding) {
  std::string head = ReadWhole(path).substr(0, veldmask::kFormProbeBytes);
  std::string reason;
  const veldmask::TextForm* found = veldmask::FormOf("messages", head, reason);
  if (!found) return false;
  form = found->name();
  std::unique_ptr<veldmask::TextSource> source =
      found->Open(veldos::UniqueFd(open(path, O_RDONLY | O_CLOEXEC)));
  char buf[4096];
  for (;;) {
    ssize_t n = source->Read(buf, sizeof(buf));
    if (n == veldmask::TextSource::kEnd) break;
    if (n < 0) return false;
    text.append(buf, static_cast<size_t>(n));
  }
  std::string unpacked;
  std::unique_ptr<veldmask::ByteReader> reader =
      veldmask::Unpacked(veldmask::PackingOf(head),
                         veldmask::DescriptorReader(veldos::UniqueFd(open(path, O_RDONLY))));
  unpacked.resize(veldmask::kClassifyBytes);
  ssize_t n = veldmask::ReadFull(*reader, &unpacked[0], unpacked.size());
  FUZZ_CHECK(n >= 0);
  unpacked.resize(static_cast<size_t>(n));
  encoding = veldmask::ClassifyText(unpacked);
  return true;
}

// Hands on what `in` reads a few bytes at a time: too few for the UTF-16
// decoder to judge that its text changes encoding.
class FewBytesAtATime : public veldmask::ByteReader {
 public:
  explicit FewBytesAtATime(std::unique_ptr<veldmask::ByteReader> in) : in_(std::move(in)) {}
  ssize_t Read(char* buf, size_t size) override {
    ssize_t n = in_->Read(buf, std::min<size_t>(size, 30));
    return n < 0 ? FailedWith(*in_) : n;
  }

 private:
  std::unique_ptr<veldmask::ByteReader> in_;
};

// The text of a file stored like the original, read without judging it
// again (masking changes the share of control characters in it, and a
// token shortens a UTF-16 stretch, so that bytes text beside it stands out).
std::string TextStoredAs(const char* path, veldmask::TextEncoding encoding) {
  std::string head = ReadWhole(path).substr(0, 16);
  std::unique_ptr<veldmask::ByteReader> reader =
      veldmask::Unpacked(veldmask::PackingOf(head),
                         veldmask::DescriptorReader(veldos::UniqueFd(open(path, O_RDONLY))));
  if (encoding == veldmask::TextEncoding::kUtf16Le ||
      encoding == veldmask::TextEncoding::kUtf16Be) {
    reader = veldmask::Utf16Decoding(encoding == veldmask::TextEncoding::kUtf16Be,
                                     std::make_unique<FewBytesAtATime>(std::move(reader)),
                                     std::make_shared<veldmask::Utf16Leftover>());
  }
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = reader->Read(buf, sizeof(buf))) > 0;)
    text.append(buf, static_cast<size_t>(n));
  // The form keeps a byte order mark (or bytes that look like one) from
  // the masker's text.
  if (text.compare(0, 3, "\xef\xbb\xbf") == 0) {
    text.erase(0, 3);
  } else if (encoding == veldmask::TextEncoding::kBytes &&
             (text.compare(0, 2, "\xff\xfe") == 0 || text.compare(0, 2, "\xfe\xff") == 0)) {
    text.erase(0, 2);
  }
  return text;
}

// All the bytes a packed file holds.
std::string UnpackedBytes(const char* path) {
  std::string head = ReadWhole(path).substr(0, 16);
  std::unique_ptr<veldmask::ByteReader> reader =
      veldmask::Unpacked(veldmask::PackingOf(head),
                         veldmask::DescriptorReader(veldos::UniqueFd(open(path, O_RDONLY))));
  std::string bytes;
  char buf[4096];
  for (ssize_t n; (n = reader->Read(buf, sizeof(buf))) > 0;)
    bytes.append(buf, static_cast<size_t>(n));
  return bytes;
}

std::string Utf16Spelling(const char* ascii, bool bigEndian) {
  std::string out;
  for (const char* c = ascii; *c; ++c)
    out += bigEndian ? std::string{'\0', *c} : std::string{*c, '\0'};
  return out;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The copies of `item` in `text` that no ASCII letter or digit touches
// and that are not part of a longer dotted number ("1.10.0.0.7"): those
// the masker must take as items. One glued to a word ("r00:11:32:ab:cd:ef")
// is part of that word.
size_t CountStandalone(const std::string& text, const std::string& item) {
  auto alnum = [](char c) { return isalnum(static_cast<unsigned char>(c)) != 0; };
  auto digit = [](char c) { return isdigit(static_cast<unsigned char>(c)) != 0; };
  size_t n = 0;
  for (size_t at = text.find(item); at != std::string::npos; at = text.find(item, at + 1)) {
    size_t end = at + item.size();
    bool gluedBefore =
        at > 0 && (alnum(text[at - 1]) || (at > 1 && text[at - 1] == '.' && digit(text[at - 2])));
    bool gluedAfter =
        end < text.size() &&
        (alnum(text[end]) || (end + 1 < text.size() && text[end] == '.' && digit(text[end + 1])));
    if (!gluedBefore && !gluedAfter) ++n;
  }
  return n;
}

std::string Folded(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (access("/run/veld-sandbox", F_OK) != 0) {
    fprintf(stderr, "packed_text_fuzzer writes below /tmp and runs inside veld-sandbox only\n");
    exit(2);
  }
  mkdir(kDir, 0700);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int choice = data[0];
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool raw = ((choice >> 2) & 3) == 3;
  std::string stored;
  if (raw) {
    stored = rest;
  } else {
    std::string planted;
    for (const char* item : kPlanted) planted += std::string("\n") + item + "\n";
    std::string text =
        rest.substr(0, rest.size() / 2) + planted + rest.substr(rest.size() / 2) + planted;
    stored = Store(text, kPackings[choice & 3], (choice >> 2) & 3, (choice & 0x10) == 0);
  }
  FUZZ_CHECK(WriteWhole(kFile, stored));
  const std::string unpackedOriginal = UnpackedBytes(kFile);
  std::string original, form;
  veldmask::TextEncoding encoding;
  const std::string head = stored.substr(0, 16);
  const bool isText = TextOf(kFile, original, form, encoding);

  const std::vector<veldmask::Term> terms = {{veldmask::ItemKind::kHost, "nas-vx420"},
                                             {veldmask::ItemKind::kUser, "jsmith"}};
  veldmask::TextMasker masker(terms);
  FUZZ_CHECK(masker.ok());
  veldmask::TokenTable tokens;
  veldmask::TreeReport report;
  std::string error;
  FUZZ_CHECK(veldmask::MaskTree(kDir, masker, tokens, 1, report, error) == 0);
  FUZZ_CHECK(report.files.size() == 1);
  if (!raw) FUZZ_CHECK(isText == report.files[0].skipped.empty());
  if (!isText || !report.files[0].masked) return 0;

  const std::string maskedHead = ReadWhole(kFile).substr(0, 16);
  if (!raw && ((choice >> 2) & 3) != 0) {
    // Whatever the text was taken for, the UTF-16 of the planted items is
    // gone from the stored bytes too.
    const std::string storedBytes = UnpackedBytes(kFile);
    for (const char* item : kPlanted) {
      std::string spelled = Utf16Spelling(item, ((choice >> 2) & 3) == 2);
      size_t before = Count(unpackedOriginal, spelled);
      if (before >= 2) FUZZ_CHECK(Count(storedBytes, spelled) + 2 <= before);
    }
  }
  FUZZ_CHECK(veldmask::PackingOf(maskedHead) == veldmask::PackingOf(head));
  const std::string masked = TextStoredAs(kFile, encoding);
  if (!raw) {
    // Every copy that stands alone goes: the planted ones, unless the input
    // made the text something else (bytes read as UTF-16 turn them into
    // other letters), and any the input spells itself, glued to letters of
    // another script or not.
    for (const char* item : kPlanted) FUZZ_CHECK(CountStandalone(masked, item) == 0);
  }
  // Back through the mapping, longest tokens first; names met in any case
  // come back in one spelling. Text that holds a token's own spelling
  // cannot be told apart from a replacement.
  Json::Value mapping = tokens.Mapping();
  std::vector<std::string> names = mapping.getMemberNames();
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& token : names) {
    if (original.find(token) != std::string::npos) return 0;
  }
  std::string back = masked;
  for (const std::string& token : names) {
    std::string item = mapping[token]["original"].asString();
    for (size_t at = back.find(token); at != std::string::npos;
         at = back.find(token, at + item.size())) {
      back.replace(at, token.size(), item);
    }
  }
  // An item met in several spellings (IPv6 forms, MAC spellings) comes
  // back in the first: the text given back then masks as the original.
  if (Folded(back) != Folded(original)) {
    veldmask::TokenTable again, once;
    FUZZ_CHECK(veldmask::MaskText(masker, again, back) ==
               veldmask::MaskText(masker, once, original));
  }
  return 0;
}
