// How the masker reads and writes each kind of stored file: which files are
// text, in which encoding, unpacked from which format; and that text read
// and written back comes out byte for byte as the file's own tools make it.
// Fixtures are made with the real gzip, bzip2, xz, zstd and iconv.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <veld/os/fault_env.h>

#include <string>
#include <vector>

#include "harness.h"
#include "packed_stream.h"
#include "text_encoding.h"
#include "text_stream.h"

namespace {

using veldmask::TextEncoding;
using veldmask::TextSource;

const char kDir[] = "/root/forms";
const std::string kElfHead("\177ELF\x02\x01\x01", 7);

// Deterministic bytes that look like compressed or encrypted data.
std::string NoiseBytes(size_t n) {
  std::string out;
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out += static_cast<char>(x & 0xff);
  }
  return out;
}

std::string Utf16(const std::string& ascii, bool bigEndian) {
  std::string out;
  for (char c : ascii) {
    out += bigEndian ? std::string(1, '\0') + c : std::string(1, c) + '\0';
  }
  return out;
}

// UTF-8 text as UTF-16 (characters of the Basic Multilingual Plane).
std::string Utf16Of(const std::string& utf8, bool bigEndian) {
  std::string out;
  for (size_t i = 0; i < utf8.size();) {
    auto c = static_cast<unsigned char>(utf8[i]);
    size_t n = c < 0x80 ? 1 : c < 0xe0 ? 2 : 3;
    uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1f : c & 0x0f;
    for (size_t k = 1; k < n; ++k) cp = cp << 6 | (static_cast<unsigned char>(utf8[i + k]) & 0x3f);
    i += n;
    char hi = static_cast<char>(cp >> 8), lo = static_cast<char>(cp & 0xff);
    out += bigEndian ? std::string{hi, lo} : std::string{lo, hi};
  }
  return out;
}

// The same as UTF-32: each UTF-16 unit with two zero bytes more.
std::string Utf32Of(const std::string& utf8, bool bigEndian) {
  std::string units = Utf16Of(utf8, bigEndian), out;
  for (size_t i = 0; i + 1 < units.size(); i += 2) {
    std::string unit = units.substr(i, 2);
    out += bigEndian ? std::string(2, '\0') + unit : unit + std::string(2, '\0');
  }
  return out;
}

// Lines of a Windows log: ASCII words and items between words of other
// scripts.
std::string ForeignLog(size_t n) {
  static const char* const kWords[] = {
      "\xe8\xbf\x9e\xe6\x8e\xa5\xe5\xa4\xb1\xe8\xb4\xa5",  // Chinese
      "\xd0\xbe\xd1\x88\xd0\xb8\xd0\xb1\xd0\xba\xd0\xb0 "
      "\xd1\x81\xd0\xb5\xd1\x82\xd0\xb8",                              // Russian
      "\xcf\x83\xcf\x86\xce\xac\xce\xbb\xce\xbc\xce\xb1",              // Greek
      "\xe6\x8e\xa5\xe7\xb6\x9a\xe3\x82\xa8\xe3\x83\xa9\xe3\x83\xbc",  // Japanese
  };
  std::string text;
  for (size_t i = 0; i < n; ++i) {
    text += "2026-12-25 10:00:" + std::to_string(i % 60) + " " + kWords[i % 4] + " 10.0.0." +
            std::to_string(i % 250) + " " + kWords[(i + 1) % 4] + "\r\n";
  }
  return text;
}

// Text of one script only, no ASCII at all.
std::string OnlyIdeographs(size_t n) {
  std::string text;
  for (size_t i = 0; i < n; ++i)
    text += "\xe8\xbf\x9e\xe6\x8e\xa5\xe5\xa4\xb1\xe8\xb4\xa5\xe3\x80\x82";
  return text;
}

// Lines of katakana, whose UTF-16 has no control byte at all: ASCII only
// in their line ends and one address.
std::string KanaLines(size_t n) {
  std::string text;
  for (size_t i = 0; i < n; ++i) {
    for (int k = 0; k < 20; ++k) text += "\xe3\x82\xa8\xe3\x83\xa9\xe3\x83\xbc";
    text += i == n / 2 ? " 10.0.0.7\r\n" : "\r\n";
  }
  return text;
}

std::string LogLines(size_t n) {
  std::string text;
  for (size_t i = 0; i < n; ++i) {
    text += "Dec 23 10:00:" + std::to_string(i % 60) + " nas kernel: eth0 link up from 10.0.0." +
            std::to_string(i % 250) + "\n";
  }
  return text;
}

class TextFormsTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(veldtest::InsideSandbox());
    veldtest::RemoveAll(kDir);
    veldtest::MakeDirs(kDir);
  }
  void TearDown() override { veldtest::RemoveAll(kDir); }

  // Writes `content` to NAME and, with a packer ("gzip", "bzip2", "xz",
  // "zstd"), packs it with that program (each of `members` packed apart and
  // the results joined, as logrotate and cat make them).
  static std::string Stored(const std::string& name, const std::vector<std::string>& members,
                            const std::string& packer = "") {
    std::string path = std::string(kDir) + "/" + name;
    std::string joined;
    for (size_t i = 0; i < members.size(); ++i) {
      std::string part = path + ".part" + std::to_string(i);
      veldtest::WriteFile(part, members[i]);
      if (!packer.empty()) {
        std::string packed;
        EXPECT_EQ(0, veldtest::RunProgram({"/bin/sh", "-c", packer + " -c < " + part}, &packed));
        joined += packed;
      } else {
        joined += members[i];
      }
      veldtest::RemoveAll(part);
    }
    veldtest::WriteFile(path, joined);
    return path;
  }

  static veldos::UniqueFd OpenFile(const std::string& path, int flags) {
    return veldos::UniqueFd(open(path.c_str(), flags | O_CLOEXEC, 0644));
  }

  static const veldmask::TextForm* FormFor(const std::string& path, std::string& reason) {
    std::string head = veldtest::ReadFile(path).substr(0, veldmask::kFormProbeBytes);
    return veldmask::FormOf(path.substr(path.rfind('/') + 1), head, reason);
  }

  // All of a source's text, read in pieces of `piece` bytes; the last answer
  // (kEnd, kFailed, kNotText) in `last`.
  static std::string ReadAll(TextSource& source, size_t piece, ssize_t& last) {
    std::string text;
    std::vector<char> buf(piece);
    for (;;) {
      last = source.Read(buf.data(), buf.size());
      if (last <= 0) return text;
      text.append(buf.data(), static_cast<size_t>(last));
    }
  }

  // Reads `path` through its form, replaces each `from` by `to` in the text
  // (as the masker would) and writes the result through the form's sink
  // into `path`.masked, in pieces of `piece` bytes. The text as read.
  static std::string Rewrite(const std::string& path, const std::string& from,
                             const std::string& to, size_t piece) {
    std::string reason;
    const veldmask::TextForm* form = FormFor(path, reason);
    EXPECT_NE(nullptr, form) << reason;
    if (!form) return "";
    std::unique_ptr<TextSource> source = form->Open(OpenFile(path, O_RDONLY));
    std::unique_ptr<veldmask::TextSink> sink =
        form->Create(OpenFile(path + ".masked", O_WRONLY | O_CREAT | O_TRUNC));
    ssize_t last = 0;
    std::string text = ReadAll(*source, piece, last);
    EXPECT_EQ(TextSource::kEnd, last) << source->error();
    std::string masked = text;
    for (size_t at = masked.find(from); !from.empty() && at != std::string::npos;
         at = masked.find(from, at + to.size())) {
      masked.replace(at, from.size(), to);
    }
    EXPECT_EQ(0, sink->Write("")) << "an empty piece is no error: " << sink->error();
    for (size_t at = 0; at < masked.size(); at += piece) {
      EXPECT_EQ(0, sink->Write(std::string_view(masked).substr(at, piece))) << sink->error();
    }
    EXPECT_EQ(0, sink->Finish()) << sink->error();
    return text;
  }

  // The file's content as its own tool unpacks it.
  static std::string Unpacked(const std::string& path, const std::string& packer) {
    if (packer.empty()) return veldtest::ReadFile(path);
    std::string out;
    EXPECT_EQ(0, veldtest::RunProgram({"/bin/sh", "-c", packer + " -dc < " + path}, &out)) << path;
    return out;
  }
};

TEST_F(TextFormsTest, TellsTextFromBinaryAndItsEncoding) {
  std::string log = LogLines(40);
  std::string crashed = log.substr(0, 900) + std::string(6000, '\0') + log.substr(900);
  std::string elf = kElfHead + std::string(200, '\0') + log;
  std::string tar = std::string(257, 'a') + std::string("ustar\0", 6) + log;
  std::string shorts;  // small 16-bit numbers: zero high bytes, but no text
  std::string foreign = ForeignLog(60);
  std::string latin1 = "\xff\xfe" +
                       std::string(
                           "M\xfcller 10.0.0.7 Stra\xdf"
                           "e caf\xe9 \xe9t\xe9\r\n") +
                       log;
  std::string cmdline;  // fields split by NUL, as /proc keeps a command line
  for (int i = 0; i < 60; ++i) cmdline += std::string("rsync\0-av\0/volume1/a\0host:/b\0", 29);
  std::string oddFields;  // the same, every field of odd length: NULs at odd offsets only
  for (int i = 0; i < 60; ++i) oddFields += std::string("rsync\0-av\0/volume1/ab\0nas:/bk\0", 30);
  std::string interleaved;  // bytes words among UTF-16 ones: either way half goes out
  for (int i = 0; i < 40; ++i) interleaved += "serial=WD-" + Utf16("00:11:32:ab:cd:ef ", false);
  std::string cutOften;  // short runs of NULs, each at an odd offset
  for (int i = 0; i < 300; ++i) cutOften += std::string("abc 10.0.0.7\n\0\0\0", 16);
  for (int i = 0; i < 2000; ++i) shorts += std::string(1, static_cast<char>(i % 9 + 1)) + '\0';
  struct Case {
    const char* name;
    std::string head;
    TextEncoding encoding;
  } cases[] = {
      {"empty", "", TextEncoding::kBytes},
      {"ascii log", log, TextEncoding::kBytes},
      {"latin-1",
       "M\xfcller Stra\xdf"
       "e caf\xe9 \xe9t\xe9\r\n",
       TextEncoding::kBytes},
      {"utf-8 with bom", "\xef\xbb\xbf" + log, TextEncoding::kBytes},
      {"terminal colours", "\x1b[1;31merror\x1b[0m\tdone\b\b\f\n", TextEncoding::kBytes},
      {"log cut off by a crash", crashed, TextEncoding::kBytes},
      {"zeros first", std::string(8000, '\0') + log, TextEncoding::kBytes},
      {"utf-16le with bom", "\xff\xfe" + Utf16(log, false), TextEncoding::kUtf16Le},
      {"utf-16le without bom", Utf16(log, false), TextEncoding::kUtf16Le},
      {"utf-16be with bom", "\xfe\xff" + Utf16(log, true), TextEncoding::kUtf16Be},
      {"utf-16be without bom", Utf16(log, true), TextEncoding::kUtf16Be},
      {"ascii after what looks like a bom", "\xff\xfe" + log, TextEncoding::kBytes},
      {"a short text after a bom", "\xff\xfe" + Utf16("ok", false), TextEncoding::kUtf16Le},
      {"just a bom", "\xff\xfe", TextEncoding::kUtf16Le},
      {"latin-1 that begins like a bom", latin1, TextEncoding::kBytes},
      {"utf-8 that begins like a bom", "\xfe\xff" + foreign, TextEncoding::kBytes},
      {"chinese, russian, greek utf-16le", Utf16Of(foreign, false), TextEncoding::kUtf16Le},
      {"chinese, russian, greek utf-16be", Utf16Of(foreign, true), TextEncoding::kUtf16Be},
      {"the same with a bom", "\xfe\xff" + Utf16Of(foreign, true), TextEncoding::kUtf16Be},
      {"ideographs only after a bom", "\xff\xfe" + Utf16Of(OnlyIdeographs(300), false),
       TextEncoding::kUtf16Le},
      {"ideographs only in utf-8 after a bom", "\xff\xfe" + OnlyIdeographs(300),
       TextEncoding::kBytes},
      {"kana with a few ascii words, no bom", Utf16Of(KanaLines(20), false),
       TextEncoding::kUtf16Le},
      {"random bytes after a bom", "\xff\xfe" + NoiseBytes(4000), TextEncoding::kBinary},
      {"fields split by nul", cmdline, TextEncoding::kBytes},
      // UTF-32 has a NUL in nearly every character: the engine would find
      // none of its items.
      {"utf-32le with bom", "\xff\xfe" + std::string(2, '\0') + Utf32Of(log, false),
       TextEncoding::kBinary},
      {"utf-32be with bom", std::string(2, '\0') + "\xfe\xff" + Utf32Of(log, true),
       TextEncoding::kBinary},
      {"utf-32le without bom", Utf32Of(log, false), TextEncoding::kBinary},
      {"chinese, russian, greek utf-32be", Utf32Of(foreign, true), TextEncoding::kBinary},
      {"bytes, then utf-16", LogLines(5) + Utf16(LogLines(20), false), TextEncoding::kBinary},
      {"bytes and utf-16 words in turn", interleaved, TextEncoding::kBinary},
      {"utf-16, then bytes", "\xff\xfe" + Utf16(LogLines(20), false) + LogLines(5),
       TextEncoding::kBinary},
      {"fields of odd length split by nul", oddFields, TextEncoding::kBytes},
      {"a log cut off many times", cutOften, TextEncoding::kBytes},
      {"core dump", elf, TextEncoding::kBinary},
      {"png image", "\x89PNG\r\n\x1a\n" + log, TextEncoding::kBinary},
      {"tar archive", tar, TextEncoding::kBinary},
      {"bzip2 inside", "BZh91AY&SY" + log, TextEncoding::kBinary},
      {"gzip inside", std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10) + log, TextEncoding::kBinary},
      {"xz inside",
       std::string("\xfd"
                   "7zXZ\0",
                   6) +
           log,
       TextEncoding::kBinary},
      {"random bytes", NoiseBytes(8192), TextEncoding::kBinary},
      {"16-bit numbers", shorts, TextEncoding::kBinary},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(veldmask::TextEncodingName(c.encoding),
              std::string(veldmask::TextEncodingName(veldmask::ClassifyText(
                  std::string_view(c.head).substr(0, veldmask::kClassifyBytes)))))
        << c.name;
  }
}

TEST_F(TextFormsTest, TextComesBackByteForByteInItsOwnFormat) {
  std::string log = LogLines(3000);  // ~200 KB: several chunks of every stage
  std::string half = log.substr(0, log.size() / 2), rest = log.substr(log.size() / 2);
  // A UTF-16 text with a pair (U+1F600), a lone high and a lone low
  // surrogate, an odd last byte: each must come back as it was.
  std::string odd16 = "\xff\xfe" + Utf16("ip 10.0.0.7 ", false) +
                      std::string("\x3d\xd8\x00\xde\x00\xd8", 6) + Utf16("x", false) +
                      std::string("\x00\xdc", 2) + Utf16("10.0.0.7", false) + "\x41";
  struct Case {
    const char* name;
    std::vector<std::string> members;
    std::string packer;
    std::string formName;
    std::string expectText;  // the text the masker sees (UTF-8)
    std::string expectFile;  // the unpacked content written back, 10.0.0.7 -> ip-0001
  } cases[] = {
      {"plain", {log}, "", "text", log, ""},
      {"latin-1",
       {"caf\xe9 10.0.0.7 \xfc\n"},
       "",
       "text",
       "caf\xe9 10.0.0.7 \xfc\n",
       "caf\xe9 ip-0001 \xfc\n"},
      {"gzip", {log}, "gzip", "gzip", log, ""},
      {"gzip of two members", {half, rest}, "gzip", "gzip", log, ""},
      {"bzip2 of two streams", {half, rest}, "bzip2", "bzip2", log, ""},
      {"xz of two streams", {half, rest}, "xz", "xz", log, ""},
      {"zstd of two frames", {half, rest}, "zstd -q", "zstd", log, ""},
      {"utf-16le", {"\xff\xfe" + Utf16(log, false)}, "", "utf-16le", log, ""},
      {"utf-8 with bom", {"\xef\xbb\xbf" + log}, "", "marked-text", log, ""},
      {"latin-1 that begins like a bom",
       {"\xff\xfe"
        "10.0.0.7 caf\xe9\n"},
       "",
       "marked-text",
       "10.0.0.7 caf\xe9\n",
       "\xff\xfe"
       "ip-0001 caf\xe9\n"},
      {"utf-16be with bom in xz", {"\xfe\xff" + Utf16(log, true)}, "xz", "xz", log, ""},
      {"utf-16be without bom", {Utf16(log, true)}, "", "utf-16be", log, ""},
      {"utf-16 in gzip", {Utf16(log, false)}, "gzip", "gzip", log, ""},
      {"utf-16 oddities",
       {odd16},
       "",
       "utf-16le",
       "ip 10.0.0.7 \xf0\x9f\x98\x80\xed\xa0\x80x\xed\xb0\x80"
       "10.0.0.7",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string joined;
    for (const std::string& m : c.members) joined += m;
    std::string expectFile = c.expectFile;
    if (expectFile.empty()) {
      // The same replacement in the file's own encoding.
      bool utf16 = c.formName.find("utf-16") == 0 || joined.find('\0') != std::string::npos;
      bool be = c.formName == "utf-16be" || joined.compare(0, 2, "\xfe\xff") == 0;
      std::string from = utf16 ? Utf16("10.0.0.7", be) : "10.0.0.7";
      std::string to = utf16 ? Utf16("ip-0001", be) : "ip-0001";
      expectFile = joined;
      for (size_t at = expectFile.find(from); at != std::string::npos;
           at = expectFile.find(from, at + to.size())) {
        if (utf16 && at % 2 != 0) continue;
        expectFile.replace(at, from.size(), to);
      }
    }
    std::string path = Stored("file", c.members, c.packer);
    std::string reason;
    const veldmask::TextForm* form = FormFor(path, reason);
    ASSERT_NE(nullptr, form) << reason;
    EXPECT_EQ(c.formName, form->name());
    std::string packerName = c.packer.substr(0, c.packer.find(' '));
    for (size_t piece : {size_t(1) << 20, size_t(7)}) {
      SCOPED_TRACE("pieces of " + std::to_string(piece));
      if (piece < 100 && joined.size() > 100000) continue;  // byte-sized pieces: small files
      EXPECT_TRUE(Rewrite(path, "10.0.0.7", "ip-0001", piece) == c.expectText) << "read";
      EXPECT_TRUE(Unpacked(path + ".masked", c.packer) == expectFile) << "written back";
      std::string head = veldtest::ReadFile(path + ".masked").substr(0, 16);
      EXPECT_EQ(veldmask::PackingName(veldmask::PackingOf(veldtest::ReadFile(path))),
                std::string(veldmask::PackingName(veldmask::PackingOf(head))))
          << "packed again in its own format: " << packerName;
    }
  }
}

TEST_F(TextFormsTest, WhatHoldsNoTextIsBinaryAndAnUnreadableFileFails) {
  std::string log = LogLines(200);
  std::string gz = veldtest::ReadFile(Stored("whole.gz", {log}, "gzip"));
  std::string xz = veldtest::ReadFile(Stored("whole.xz", {log}, "xz"));
  std::string xz9 = veldtest::ReadFile(Stored("largest.xz", {log}, "xz -9"));
  std::string bz = veldtest::ReadFile(Stored("whole.bz2", {log}, "bzip2"));
  std::string elfGz = veldtest::ReadFile(Stored("elf.gz", {kElfHead + NoiseBytes(30000)}, "gzip"));
  std::string damagedBz = bz;
  damagedBz[bz.size() / 2] ^= 0x55;
  struct Case {
    const char* name;
    std::string content;
    bool formless;  // FormOf already says binary
  } cases[] = {
      {"image", "\x89PNG\r\n\x1a\n" + NoiseBytes(5000), true},
      {"random bytes", NoiseBytes(20000), true},
      {"a core dump inside gzip", elfGz, false},
      {"gzip cut off", gz.substr(0, gz.size() - 20), false},
      {"gzip with bytes after it", gz + "trailing text 10.0.0.7\n", false},
      {"xz cut off", xz.substr(0, xz.size() / 2), false},
      {"xz that needs 65 MiB to unpack", xz9, false},
      {"damaged bzip2", damagedBz, false},
      {"gzip magic, no gzip", "\x1f\x8b not gzip after all, 10.0.0.7\n", false},
      // Logs appended to in another encoding: masked as one, the rest
      // would go out.
      {"a log that goes on in utf-16", log + Utf16(LogLines(3), false), false},
      {"the same inside gzip",
       veldtest::ReadFile(Stored("on16.gz", {log + Utf16(log, true)}, "gzip")), false},
      {"utf-16 that goes on in bytes", "\xff\xfe" + Utf16(LogLines(2000), false) + log, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = std::string(kDir) + "/case";
    veldtest::WriteFile(path, c.content);
    std::string reason;
    const veldmask::TextForm* form = FormFor(path, reason);
    if (c.formless) {
      EXPECT_EQ(nullptr, form);
      EXPECT_EQ("binary", reason);
      continue;
    }
    ASSERT_NE(nullptr, form);
    std::unique_ptr<TextSource> source = form->Open(OpenFile(path, O_RDONLY));
    ssize_t last = 0;
    ReadAll(*source, 4096, last);
    EXPECT_EQ(TextSource::kNotText, last) << source->error();
  }

  // A read error is no verdict on the file: the masking must fail, also
  // where the unpacking runs ahead in a thread of its own (bzip2, xz).
  for (const char* packer : {"xz", "bzip2", "gzip"}) {
    SCOPED_TRACE(packer);
    std::string path = Stored(std::string("log.") + packer, {log}, packer);
    std::string reason;
    const veldmask::TextForm* form = FormFor(path, reason);
    ASSERT_NE(nullptr, form);
    veldos::FaultEnv faults;
    faults.Fail(veldos::Call::kRead, 1, EIO);
    std::unique_ptr<TextSource> source = form->Open(OpenFile(path, O_RDONLY));
    ssize_t last = 0;
    {
      veldos::ScopedEnv use(&faults);
      ReadAll(*source, 4096, last);
    }
    EXPECT_EQ(TextSource::kFailed, last);
    EXPECT_EQ("Input/output error", source->error());
  }
}

// A packed copy that cannot be written (a full volume) fails its sink, at
// a later write or at the end when the packing runs behind in a thread of
// its own; and a source dropped half-read (the masking failed elsewhere)
// stops its thread.
TEST_F(TextFormsTest, AFullVolumeFailsThePackedCopy) {
  std::string log = LogLines(30000);  // ~2 MB: several pieces of every stage
  for (const char* packer : {"bzip2", "xz", "gzip", "zstd -q"}) {
    SCOPED_TRACE(packer);
    std::string path = Stored("log", {log}, packer);
    std::string reason;
    const veldmask::TextForm* form = FormFor(path, reason);
    ASSERT_NE(nullptr, form);
    std::unique_ptr<TextSource> source = form->Open(OpenFile(path, O_RDONLY));
    std::unique_ptr<veldmask::TextSink> sink =
        form->Create(OpenFile(path + ".masked", O_WRONLY | O_CREAT | O_TRUNC));
    std::vector<char> buf(4096);
    ASSERT_GT(source->Read(buf.data(), buf.size()), 0);
    source.reset();  // half-read
    veldos::FaultEnv faults;
    faults.Fail(veldos::Call::kWrite, 1, ENOSPC, true);
    bool failed = false;
    {
      veldos::ScopedEnv use(&faults);
      for (size_t at = 0; at < log.size() && !failed; at += 65536) {
        failed = sink->Write(std::string_view(log).substr(at, 65536)) != 0;
      }
      if (!failed) failed = sink->Finish() != 0;
    }
    EXPECT_TRUE(failed);
    EXPECT_EQ("No space left on device", sink->error());
  }
}

}  // namespace
