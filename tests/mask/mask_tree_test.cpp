// Masking texts in pieces and whole trees on several threads.
#include "mask_tree.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "harness.h"
#include "piece_masker.h"
#include "token_table.h"

namespace {

using veldmask::ItemKind;

const std::vector<veldmask::Term> kTerms = {
    {ItemKind::kHost, "nas-vx420"},
    {ItemKind::kDomain, "example.lan"},
    {ItemKind::kSerial, "2251VXD07A31"},
    {ItemKind::kUser, "jsmith"},
};

const char kTree[] = "/tmp/mask-tree-test";

std::string MaskWhole(const veldmask::TextMasker& masker, const std::string& text,
                      veldmask::ItemCounts& counts) {
  veldmask::TokenTable table;
  veldmask::TokenCache cache(table);
  std::string out;
  masker.Mask(text, cache, out, counts);
  return out;
}

std::string MaskInPieces(const veldmask::TextMasker& masker, const std::string& text,
                         size_t pieceSize, veldmask::ItemCounts& counts) {
  veldmask::TokenTable table;
  veldmask::TokenCache cache(table);
  veldmask::PieceMasker pieces(masker, cache, counts);
  std::string out;
  for (size_t at = 0; at < text.size(); at += pieceSize) {
    pieces.Feed(std::string_view(text).substr(at, pieceSize), out);
  }
  pieces.Finish(out);
  return out;
}

// A path a URL escaped, of names in another script, after a stretch without
// line ends: about 8 KiB of text for less than 3 KiB of path.
std::string EscapedPathLine() {
  std::string name;
  for (int i = 0; i < 300; ++i) name += "%E5%BC%A0";
  return std::string(10000, 'x') + " dir=%2Fvolume1%2F" + name + "%2F" + name + "%2F" + name +
         ".txt end";
}

// The same for JSON, whose "\u0041" is six bytes for one: the path is read
// no further than the pieces keep text ahead.
std::string JsonEscapedPathLine() {
  std::string name;
  for (int i = 0; i < 2500; ++i) name += "\\u0041";
  return std::string(10000, 'x') + " {\"p\":\"\\/volume1\\/photo\\/" + name + ".txt\"} end";
}

TEST(PieceMaskerTest, PiecesOfAnySizeMaskAsTheWholeText) {
  std::string longLine;  // no line end at all, items all along it
  for (int i = 0; i < 3000; ++i) {
    longLine += "peer 10.1." + std::to_string(i % 250) + "." + std::to_string(i % 7) +
                " via fe80::1:" + std::to_string(i % 90) + " user jsmith ";
  }
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"lines", "a 10.0.0.7 b\nnas-vx420 said jsmith@example.lan\nend 00:11:32:aa:bb:cc\n"},
      {"last line without line end", "one 10.0.0.1\ntwo /volume1/photo/x.jpg"},
      {"crlf", "from 192.168.1.2\r\nserial: WD-WCC4N1234567\r\n"},
      {"firewall header", "IN=eth0 MAC=00:11:32:aa:bb:87:00:11:32:dd:ee:88:08:00 SRC=10.0.0.7\n"},
      {"words that hold names", "xnas-vx420 nas-vx4201 jsmithy 10.0.0.1\n"},
      {"one long line", longLine},
      {"escaped path on a long line", EscapedPathLine()},
      {"json path of escaped letters on a long line", JsonEscapedPathLine()},
  };
  veldmask::TextMasker masker(kTerms);
  ASSERT_TRUE(masker.ok()) << masker.error();
  for (const auto& c : cases) {
    veldmask::ItemCounts wholeCounts{};
    std::string whole = MaskWhole(masker, c.text, wholeCounts);
    ASSERT_NE(whole, c.text) << c.name;
    for (size_t size : {1, 2, 3, 7, 64, 4097, 65536}) {
      veldmask::ItemCounts counts{};
      EXPECT_EQ(whole, MaskInPieces(masker, c.text, size, counts))
          << c.name << ", pieces of " << size;
      EXPECT_EQ(wholeCounts, counts) << c.name << ", pieces of " << size;
    }
  }
}

const char kScratch[] = "/tmp/mask-tree-test-scratch";

// `text` as one gzip member, packed by the real gzip.
std::string Gzip(const std::string& text) {
  veldtest::WriteFile(kScratch, text);
  std::string packed;
  EXPECT_EQ(0, veldtest::RunProgram({"/bin/gzip", "-c", kScratch}, &packed));
  veldtest::RemoveAll(kScratch);
  return packed;
}

class MaskTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!veldtest::InsideSandbox()) GTEST_FAIL() << "run only inside veld-sandbox (ctest does)";
    veldtest::RemoveAll(kTree);
  }
  void TearDown() override { veldtest::RemoveAll(kTree); }

  // Masks a copy of `files` ({relative path: content}) with `threads`
  // threads; the masked files by masked path, and the mapping.
  std::map<std::string, std::string> MaskCopy(const std::map<std::string, std::string>& files,
                                              unsigned threads, Json::Value& mapping) {
    veldtest::RemoveAll(kTree);
    for (const auto& [path, content] : files) veldtest::WriteFile(kTree + ("/" + path), content);
    veldmask::TextMasker masker(kTerms);
    veldmask::TokenTable tokens;
    veldmask::TreeReport report;
    std::string error;
    EXPECT_EQ(0, veldmask::MaskTree(kTree, masker, tokens, threads, report, error)) << error;
    std::map<std::string, std::string> masked;
    for (const veldmask::FileReport& file : report.files) {
      masked[file.maskedPath] = veldtest::ReadFile(kTree + ("/" + file.path));
    }
    mapping = tokens.Mapping();
    return masked;
  }
};

// Many files that share items, met in a different order on each thread
// count; some large enough to be read in several pieces, some compressed.
std::map<std::string, std::string> SharedItemsTree() {
  std::mt19937 rng(7);
  std::map<std::string, std::string> files;
  for (int f = 0; f < 40; ++f) {
    std::string text;
    size_t lines = f % 10 == 0 ? 60000 : 300;
    for (size_t i = 0; i < lines; ++i) {
      text += "nas-vx420 client 10.0." + std::to_string(rng() % 8) + "." +
              std::to_string(rng() % 200) +
              " mac 00:11:32:00:00:" + std::to_string(10 + rng() % 80) + " user" +
              std::to_string(rng() % 30) + "@example.lan\n";
    }
    std::string dir = "svc" + std::to_string(f % 4) + "/";
    if (f % 7 == 3) {
      files[dir + "rotated" + std::to_string(f) + ".log.gz"] = Gzip(text);
    } else {
      files[dir + "log" + std::to_string(f) + ".log"] = text;
    }
  }
  files["svc0/10.0.3.17.log"] = "seen 10.0.3.17 and 10.0.9.250\n";
  return files;
}

TEST_F(MaskTreeTest, TheSameBytesWhateverTheNumberOfThreads) {
  std::map<std::string, std::string> files = SharedItemsTree();
  Json::Value oneMapping;
  std::map<std::string, std::string> one = MaskCopy(files, 1, oneMapping);
  ASSERT_EQ(files.size(), one.size());
  for (unsigned threads : {2u, 15u}) {
    Json::Value mapping;
    std::map<std::string, std::string> many = MaskCopy(files, threads, mapping);
    EXPECT_TRUE(one == many) << threads << " threads: masked files differ from one thread's";
    EXPECT_EQ(oneMapping, mapping) << threads << " threads";
  }
}

TEST_F(MaskTreeTest, ANameGetsTheTokenOfTheSameItemInText) {
  Json::Value mapping;
  std::map<std::string, std::string> masked =
      MaskCopy({{"txo/10.20.30.40.log", "from 10.20.30.40\n"},
                {"txo/nas-vx420/jsmith@example.lan.log", "mail jsmith@example.lan\n"}},
               1, mapping);
  EXPECT_EQ("from ip-0001\n", masked["txo/ip-0001.log"]);
  EXPECT_EQ("mail mail-0001\n", masked["txo/host-01/mail-0001.log"]);
  EXPECT_EQ("10.20.30.40", mapping["ip-0001"]["original"].asString());
}

// Plain text is read once and written with placeholders that become tokens
// in place; NUL bytes of the text (even ones that look like a placeholder's
// start) and items met only late must come out right.
TEST_F(MaskTreeTest, PlainTextKeepsEveryOtherByte) {
  std::string lines, maskedLines;
  for (int i = 0; i < 50; ++i) {
    lines += "line " + std::to_string(i) + " from 10.0.0.1\n";
    maskedLines += "line " + std::to_string(i) + " from ip-0001\n";
  }
  std::string quiet;
  while (quiet.size() < (5u << 20)) quiet += "nothing to see on this line\n";
  // Placeholders cut by the ends of the pieces a file is read in: each
  // item stands for 9 bytes, which no power of two is a multiple of.
  std::string dense, maskedDense;
  for (int i = 0; i < 70000; ++i) {
    dense += "10.0.0.1  ";
    maskedDense += "ip-0001  ";
  }
  // Placeholder text longer than the text: it waits until the text
  // shrinks again, or goes to a copy when it keeps growing.
  std::string growing, maskedGrowing, regrowing, maskedRegrowing;
  for (int i = 0; i < 100000; ++i) {
    growing += "jsmith\n";
    maskedGrowing += "user-01\n";
  }
  for (int i = 0; i < 100000; ++i) {
    regrowing += "192.168.100.200\n";
    maskedRegrowing += "ip-0001\n";
  }
  std::string longGrowing, maskedLongGrowing;
  for (int i = 0; i < 12; ++i) {
    longGrowing += growing;
    maskedLongGrowing += maskedGrowing;
  }
  // Tokens longer than their placeholders: the hundredth disk serial.
  std::string serials, maskedSerials;
  for (int i = 1; i <= 150; ++i) {
    serials += "disk serial=WD" + std::to_string(1000 + i) + " ok\n";
    maskedSerials +=
        "disk serial=disk-" + std::string(i < 10 ? "0" : "") + std::to_string(i) + " ok\n";
  }
  const std::string crash = std::string("crash\0\0\0 10.0.0.2 \0\1", 20) + "0123456789abcdef\n";
  const std::string maskedCrash =
      std::string("crash\0\0\0 ip-0002 \0\1", 19) + "0123456789abcdef\n";
  const struct {
    const char* name;
    std::string text;
    std::string masked;
  } cases[] = {
      {"nul bytes next to items", lines + crash, maskedLines + maskedCrash},
      {"the first item after megabytes without any", quiet + "at last 10.0.0.1\n",
       quiet + "at last ip-0001\n"},
      {"no item at all", quiet, quiet},
      {"placeholders across pieces", dense, maskedDense},
      {"more items of a kind than its short tokens", serials + lines, maskedSerials + maskedLines},
      {"growing, then shrinking", growing + regrowing, maskedGrowing + maskedRegrowing},
      {"growing all along", longGrowing, maskedLongGrowing},
  };
  for (const auto& c : cases) {
    Json::Value mapping;
    std::map<std::string, std::string> masked = MaskCopy({{"messages", c.text}}, 1, mapping);
    EXPECT_TRUE(c.masked == masked["messages"]) << c.name;
  }
}

// A masked file takes the place of its name in the tree: a name linked
// from outside it (a device's own log) keeps its text.
TEST_F(MaskTreeTest, ALinkedFileKeepsItsOtherName) {
  const std::string outside = std::string(kScratch) + "-linked.log";
  veldtest::WriteFile(outside, "from 10.0.0.7\n");
  veldtest::WriteFile(kTree + std::string("/placeholder"), "");
  ASSERT_EQ(0, link(outside.c_str(), (kTree + std::string("/messages")).c_str()));
  veldmask::TextMasker masker(kTerms);
  veldmask::TokenTable tokens;
  veldmask::TreeReport report;
  std::string error;
  EXPECT_EQ(0, veldmask::MaskTree(kTree, masker, tokens, 1, report, error)) << error;
  EXPECT_EQ("from ip-0001\n", veldtest::ReadFile(kTree + std::string("/messages")));
  EXPECT_EQ("from 10.0.0.7\n", veldtest::ReadFile(outside));
  veldtest::RemoveAll(outside);
}

// A log that goes on in UTF-16 after pieces of bytes text, some of them
// masked already, is no text to the masker: it stays as it was, for the
// file to be left out (or included unmasked) whole. Small files are held
// whole until their end, larger ones are told by their NUL bytes first.
TEST_F(MaskTreeTest, TextThatGoesOnInUtf16StaysAsItWas) {
  for (int lines : {40000, 200000}) {
    std::string text;
    for (int i = 0; i < lines; ++i) text += "line " + std::to_string(i) + " from 10.0.0.1\n";
    for (char c : std::string("appended by a Windows tool from 10.0.0.2\r\n")) {
      text += c;
      text += '\0';
    }
    veldtest::RemoveAll(kTree);
    veldtest::WriteFile(kTree + std::string("/messages"), text);
    veldmask::TextMasker masker(kTerms);
    veldmask::TokenTable tokens;
    veldmask::TreeReport report;
    std::string error;
    EXPECT_EQ(0, veldmask::MaskTree(kTree, masker, tokens, 1, report, error)) << error;
    ASSERT_EQ(1u, report.files.size());
    EXPECT_EQ("binary", report.files[0].skipped) << text.size() << " bytes";
    EXPECT_FALSE(report.files[0].masked);
    EXPECT_TRUE(text == veldtest::ReadFile(kTree + std::string("/messages"))) << text.size();
  }
}

TEST_F(MaskTreeTest, CompressedTextIsMaskedInsideInPieces) {
  std::string text;
  for (int i = 0; i < 200000; ++i) text += "line " + std::to_string(i) + " from 10.0.0.7\n";
  std::string twoMembers = Gzip(text) + Gzip("last 10.0.0.8\n");
  Json::Value mapping;
  std::map<std::string, std::string> masked = MaskCopy({{"messages.1.gz", twoMembers}}, 1, mapping);
  std::string packed = masked["messages.1.gz"];
  ASSERT_GE(packed.size(), 2u);
  veldtest::WriteFile(kScratch, packed);
  std::string unpacked;
  ASSERT_EQ(0, veldtest::RunProgram({"/bin/gzip", "-dc", kScratch}, &unpacked));
  veldtest::RemoveAll(kScratch);
  EXPECT_EQ(std::string::npos, unpacked.find("10.0.0."));
  EXPECT_EQ(200001u, static_cast<size_t>(std::count(unpacked.begin(), unpacked.end(), '\n')));
  EXPECT_NE(std::string::npos, unpacked.find("line 199999 from ip-0001\nlast ip-0002\n"));
}

}  // namespace
