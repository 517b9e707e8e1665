// A file's item list finds an item met again whatever its key's length (the
// hash and compare work in words, the record's key length takes one or more
// bytes), keeps two keys that differ in one byte apart, and seals each item
// once, in the order first met, with its first spelling.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "token_table.h"

namespace {

using veldmask::ItemKind;
using veldmask::ItemList;

// Keys of the lengths where word loads and length bytes change: short ones
// read byte by byte, 4 and 8 bytes, just past them, and past 127 bytes (two
// length bytes).
std::vector<std::string> Keys() {
  std::vector<std::string> keys;
  for (size_t length : {1, 3, 4, 7, 8, 9, 15, 16, 17, 127, 128, 300}) {
    std::string key;
    for (size_t i = 0; i < length; ++i) key += static_cast<char>('a' + (i * 7 + length) % 26);
    keys.push_back(key);
    // The same length, the last byte different: a key of its own.
    keys.push_back(key.substr(0, length - 1) + '#');
  }
  return keys;
}

TEST(ItemListTest, AnItemMetAgainGetsItsFirstPlaceholder) {
  ItemList list(true);
  std::vector<std::string> keys = Keys();
  std::vector<std::string> first;
  for (const std::string& key : keys) {
    first.push_back(list.TokenFor(ItemKind::kPath, key, "Orig-" + key));
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE("key of " + std::to_string(keys[i].size()) + " bytes: " + keys[i]);
    EXPECT_EQ(list.TokenFor(ItemKind::kPath, keys[i], "other spelling"), first[i]);
    // Numbered by the caller (a device name), met both ways.
    EXPECT_EQ(list.TokenForNumbered(i, ItemKind::kPath, keys[i], "x"), first[i]);
    EXPECT_EQ(list.TokenForNumbered(i, ItemKind::kPath, keys[i], "x"), first[i]);
  }
  EXPECT_EQ(list.size(), keys.size());
  // Every placeholder differs from every other.
  for (size_t i = 0; i < first.size(); ++i) {
    for (size_t j = i + 1; j < first.size(); ++j) EXPECT_NE(first[i], first[j]) << i << " " << j;
  }

  list.Seal();
  std::string_view in = list.sealed();
  for (const std::string& key : keys) {
    ASSERT_FALSE(in.empty());
    veldmask::SealedItem item = veldmask::TakeSealed(in);
    EXPECT_EQ(item.kind, ItemKind::kPath);
    EXPECT_EQ(item.key, key);
    EXPECT_EQ(item.original, "Orig-" + key);
  }
  EXPECT_TRUE(in.empty());
}

}  // namespace
