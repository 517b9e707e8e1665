// Masking text, in memory: personal items planted among arbitrary bytes
// leave no copy in the masked text, masking in pieces of any size gives
// what masking the whole text gives, and the mapping turns the masked text
// back: the planted items, and originals that mask to their own tokens.
//
// The first input byte chooses the piece size; in the rest, each byte 0x01
// is replaced by the next planted item, set off by spaces. Every planted
// original holds a '7', which the fuzzed bytes never do (each becomes '8'),
// so no original can stand in the masked text unless the masker missed it;
// and every token holds a '-', which the fuzzed bytes never do either (each
// becomes '_'), so that no fuzzed text passes for a token.
#include <ctype.h>
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "fuzz_check.h"
#include "piece_masker.h"
#include "text_masker.h"
#include "token_table.h"

namespace {

using veldmask::ItemKind;

// A user of Cyrillic letters, planted in another case.
const char kUserDmitry[] =
    "\xd0\xb4\xd0\xbc\xd0\xb8\xd1\x82\xd1\x80\xd0\xb8\xd0\xb9\x37";  // дмитрий7
const char kPlantedDmitry[] =
    "\xd0\x94\xd0\x9c\xd0\x98\xd0\xa2\xd1\x80\xd0\xb8\xd0\xb9\x37";  // ДМИТрий7

const std::vector<veldmask::Term> kTerms = {
    {ItemKind::kHost, "nas-vx427"},      {ItemKind::kDomain, "example7.lan"},
    {ItemKind::kSerial, "2251VXD07A31"}, {ItemKind::kUser, "bob7"},
    {ItemKind::kGroup, "staff7"},        {ItemKind::kShare, "Family Pictures7"},
    {ItemKind::kUser, kUserDmitry},
};

// Each as the device's logs show it; the originals that must vanish are
// the parts holding a '7'.
const char* const kPlanted[] = {
    "203.0.113.77",
    "2001:db8::77",
    "00:11:32:ab:cd:77",
    "0011.328f.3a77",
    "jsmith7@example.com",
    "erik7@b\xc3\xbc\x63her.example",
    "m\xfcller7@example.com",
    "nas-vx427_backup",
    "NAS-VX427",
    "2251vxd07a31",
    "S/N: WD-7ABC1234",
    "serial_no WD-7XYZ5678",
    "BOB7",
    "/volume1/Family Pictures7/Grandma 7.jpg",
    "\\\\fs7\\Alice Private7\\tax 7.pdf",
    kPlantedDmitry,
    // As URLs and JSON escape them.
    "alice7%40example.com",
    "by%20bob7",
    "%2Fvolume1%2FFamily%20Pictures7%2FGrandma%207.jpg",
    "\\/volume1\\/photo7\\/IMG\\u00e97.jpg",
};

// The escaped items above as the mapping gives them back: names in a path
// unescaped, its separators as they stood (or the whole as it stood, when
// a plain path's spaced name took it in).
const char* BackOf(const char* planted) {
  static const char* const kBack[][2] = {
      {"%2Fvolume1%2FFamily%20Pictures7%2FGrandma%207.jpg",
       "%2Fvolume1%2FFamily Pictures7%2FGrandma 7.jpg"},
      {"\\/volume1\\/photo7\\/IMG\\u00e97.jpg",
       "\\/volume1\\/photo7\\/IMG\xc3\xa9"
       "7.jpg"},
  };
  for (const auto& back : kBack) {
    if (std::string(back[0]) == planted) return back[1];
  }
  return planted;
}

const char* const kOriginals[] = {
    "203.0.113.77",   "2001:db8::77", "00:11:32:ab:cd:77", "0011.328f.3a77",
    "jsmith7",        "erik7",        "m\xfcller7",        "nas-vx427",
    "NAS-VX427",      "2251vxd07a31", "WD-7ABC1234",       "WD-7XYZ5678",
    "BOB7",           "Pictures7",    "Grandma 7",         "fs7",
    "Alice Private7", "tax 7",        kPlantedDmitry,      "alice7",
    "photo7",         "u00e97",
};

const char* const kTokenKinds[] = {"ip6-",    "ip-",   "mac-",  "mail-",  "host-",  "domain-",
                                   "serial-", "disk-", "user-", "group-", "share-", "name-"};

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

// Every token of `mapping` in `masked` replaced by its original.
std::string Unmask(const std::string& masked, const Json::Value& mapping) {
  std::string text;
  for (size_t at = 0; at < masked.size();) {
    bool replaced = false;
    for (const char* kind : kTokenKinds) {
      std::string prefix(kind);
      if (masked.compare(at, prefix.size(), prefix) != 0) continue;
      size_t digits = at + prefix.size();
      while (digits < masked.size() && isdigit(static_cast<unsigned char>(masked[digits]))) {
        ++digits;
      }
      // The longest token there ("ip-0001" in "ip-00012").
      for (size_t end = digits; end > at + prefix.size(); --end) {
        std::string token = masked.substr(at, end - at);
        if (mapping.isMember(token)) {
          text += mapping[token]["original"].asString();
          at = end;
          replaced = true;
          break;
        }
      }
      if (replaced) break;
    }
    if (!replaced) text += masked[at++];
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const veldmask::TextMasker masker(kTerms);
  const size_t pieceSize = 1 + static_cast<size_t>(data[0]) * 37;
  std::string text;
  size_t planted = 0;
  for (size_t i = 1; i < size; ++i) {
    char c = static_cast<char>(data[i]);
    if (c == '\x01') {
      text += std::string(" ") + kPlanted[planted++ % (sizeof(kPlanted) / sizeof(*kPlanted))] + " ";
    } else {
      text += c == '7' ? '8' : c == '-' ? '_' : c;
    }
  }

  veldmask::TokenTable table;
  std::string masked = veldmask::MaskText(masker, table, text);
  for (const char* original : kOriginals) {
    FUZZ_CHECK(masked.find(original) == std::string::npos);
  }

  veldmask::TokenTable pieceTable;
  veldmask::TokenCache pieceCache(pieceTable);
  veldmask::ItemCounts counts{};
  veldmask::PieceMasker pieces(masker, pieceCache, counts);
  std::string inPieces;
  for (size_t at = 0; at < text.size(); at += pieceSize) {
    pieces.Feed(std::string_view(text).substr(at, pieceSize), inPieces);
  }
  pieces.Finish(inPieces);
  FUZZ_CHECK(inPieces == masked);

  // The mapping gives the planted items back (an item met in several
  // spellings comes back in the first one met), and each original of an
  // item found anywhere, standing alone, masks to its own token again, or
  // to nothing when it is an item only where it stood ("0::1d" after a
  // letter). Folder, file and server names and labelled serials are
  // whatever a path or a label holds, items too: they are not checked.
  Json::Value mapping = table.Mapping();
  std::string lowerBack = Lower(Unmask(masked, mapping));
  for (size_t i = 0; i < planted && i < sizeof(kPlanted) / sizeof(*kPlanted); ++i) {
    FUZZ_CHECK(lowerBack.find(Lower(BackOf(kPlanted[i]))) != std::string::npos ||
               lowerBack.find(Lower(kPlanted[i])) != std::string::npos);
  }
  for (const std::string& token : mapping.getMemberNames()) {
    std::string kind = mapping[token]["kind"].asString();
    bool anywhere = kind != "share" && kind != "path" && kind != "disk_serial" &&
                    (kind != "host" || Lower(mapping[token]["original"].asString()) == "nas-vx427");
    if (!anywhere) continue;
    std::string alone = " " + mapping[token]["original"].asString() + " ";
    std::string again = veldmask::MaskText(masker, table, alone);
    FUZZ_CHECK(again == alone || again == " " + token + " ");
  }
  return 0;
}
