/*
 * Keeps one table that gives each kind its name and token format, and derives everything else from
 * it: tokens, their shortest width, and the recognition of words shaped like tokens. The table is
 * indexed by the enum's value, so its rows must stay in ItemKind's order.
 */
#include "item_kind.h"

#include <stdio.h>

namespace veldmask {

namespace {

struct KindForm {
  const char* name;
  // Takes one unsigned long long. KindOfTokenShape also needs the prefix to hold a single '-',
  // directly before the '%'.
  const char* tokenFormat;
};

// Counted kinds (addresses, paths) get four digits, named ones two: a bundle
// holds thousands of client addresses but only a few host names.
const KindForm kForms[kItemKindCount] = {
    {"ipv4", "ip-%04llu"},       {"ipv6", "ip6-%04llu"},         {"mac", "mac-%04llu"},
    {"email", "mail-%04llu"},    {"host", "host-%02llu"},        {"domain", "domain-%02llu"},
    {"serial", "serial-%02llu"}, {"disk_serial", "disk-%02llu"}, {"user", "user-%02llu"},
    {"group", "group-%02llu"},   {"share", "share-%02llu"},      {"path", "name-%04llu"},
};

}  // namespace

const char* ItemKindName(ItemKind kind) { return kForms[KindIndex(kind)].name; }

std::string ItemToken(ItemKind kind, uint64_t number) {
  // The zeros pad but never cut: 7 gives "ip-0007" and 10000 gives "ip-10000". The longest prefix,
  // 7 characters, and 20 digits fit well.
  char buf[48];
  snprintf(buf, sizeof(buf), kForms[KindIndex(kind)].tokenFormat,
           static_cast<unsigned long long>(number));
  return buf;
}

size_t ItemTokenWidth(ItemKind kind) {
  // Measured once from each kind's token 1, so it follows the formats: "ip-0001" gives 7,
  // "domain-01" gives 9.
  static const auto widths = []() {
    std::array<size_t, kItemKindCount> all{};
    for (size_t k = 0; k < kItemKindCount; ++k) all[k] = ItemToken(ItemKind(k), 1).size();
    return all;
  }();
  return widths[KindIndex(kind)];
}

bool KindOfTokenShape(std::string_view word, ItemKind& kind) {
  size_t dash = word.find('-');
  if (dash == std::string_view::npos) return false;
  for (size_t k = 0; k < kItemKindCount; ++k) {
    std::string_view format = kForms[k].tokenFormat;  // "ip-%04llu"
    // For "ip-0001" this is 7 - 3 = 4. A long word prefix can make it wrap, but the prefix
    // comparison then fails first.
    size_t digits = ItemTokenWidth(ItemKind(k)) - (dash + 1);
    if (format.substr(0, dash + 1) != word.substr(0, dash + 1) || format[dash + 1] != '%' ||
        word.size() < dash + 1 + digits) {
      continue;
    }
    for (size_t i = dash + 1; i < word.size(); ++i) {
      // No two kinds share a prefix, so a wrong character rules out the others as well.
      if (word[i] < '0' || word[i] > '9') return false;
    }
    kind = ItemKind(k);
    return true;
  }
  return false;
}

}  // namespace veldmask
