// The kinds of personal items the masking engine replaces, their names in
// manifests and mappings, and the form of their tokens.
#ifndef VELD_MASK_ITEM_KIND_H_
#define VELD_MASK_ITEM_KIND_H_

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <string>
#include <string_view>

namespace veldmask {

enum class ItemKind {
  kIpv4,
  kIpv6,
  kMac,
  kEmail,
  kHost,
  kDomain,
  kSerial,      // the device's own serial numbers
  kDiskSerial,  // serials that the logs show after a "serial" keyword
  kUser,
  kGroup,
  kShare,  // first path component below /volumeN/
  kPath,   // deeper folder and file names below /volumeN/SHARE/
};
constexpr size_t kItemKindCount = 12;

// Replacements made, per kind.
using ItemCounts = std::array<uint64_t, kItemKindCount>;

// "ipv4", "ipv6", "mac", "email", "host", "domain", "serial", "disk_serial",
// "user", "group", "share", "path".
const char* ItemKindName(ItemKind kind);

// The token of the `number`th (from 1) distinct item of `kind`, such as
// "ip-0007" or "host-01".
std::string ItemToken(ItemKind kind, uint64_t number);

// The length of `kind`'s shortest tokens (all up to the 99th or 9999th):
// at least 7.
size_t ItemTokenWidth(ItemKind kind);

// The kind whose tokens `word` is shaped like ("host-01", "ip-0001": its
// prefix, '-' and at least as many digits as the kind's tokens have);
// false when it is shaped like none.
bool KindOfTokenShape(std::string_view word, ItemKind& kind);

inline size_t KindIndex(ItemKind kind) { return static_cast<size_t>(kind); }

}  // namespace veldmask

#endif  // VELD_MASK_ITEM_KIND_H_
