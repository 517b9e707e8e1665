// The tokens of one bundle: every distinct item gets one token, the same in
// every file, numbered per kind in the order items are first met.
#ifndef VELD_MASK_TOKEN_TABLE_H_
#define VELD_MASK_TOKEN_TABLE_H_

#include <json/json.h>

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "item_kind.h"

namespace veldmask {

// Shared by all threads that mask one bundle; thread-safe.
class TokenTable {
 public:
  // The token of the item whose normalised form is `key` (the same key
  // always gives the same token, whatever kind it is met as); a new item
  // gets the next token of `kind` and keeps `original` for the mapping.
  std::string TokenFor(ItemKind kind, const std::string& key, std::string_view original);

  // {"TOKEN": {"kind": KIND, "original": TEXT}, ...}, one member per token
  // given out: what translates a masked text back.
  Json::Value Mapping() const;

  size_t size() const;
  // Distinct items met, per kind.
  ItemCounts Distinct() const;

 private:
  struct Entry {
    ItemKind kind;
    std::string token;
    std::string original;
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::string, size_t> byKey_;
  std::vector<Entry> entries_;
  ItemCounts given_{};
};

// One thread's view of a TokenTable: answers repeated items without taking
// the table's lock. Not thread-safe; one per thread.
class TokenCache {
 public:
  explicit TokenCache(TokenTable& table) : table_(table) {}
  const std::string& TokenFor(ItemKind kind, std::string_view key, std::string_view original);
  // The same for an item the caller numbers itself (a device name by its
  // index): after the first time, no lookup at all.
  const std::string& TokenForNumbered(size_t number, ItemKind kind, std::string_view key,
                                      std::string_view original);

 private:
  // The items met last, by hash: most lines repeat a few items (the host
  // name, busy clients), which this answers from the processor's cache.
  struct Recent {
    std::string key;
    const std::string* token = nullptr;  // into known_, whose nodes stay put
  };
  static constexpr size_t kRecentSlots = 4096;

  TokenTable& table_;
  std::unordered_map<std::string, std::string> known_;
  std::vector<Recent> recent_ = std::vector<Recent>(kRecentSlots);
  std::vector<const std::string*> numbered_;  // into known_
  std::string lookup_;                        // reused, so that a known item costs no allocation
};

}  // namespace veldmask

#endif  // VELD_MASK_TOKEN_TABLE_H_
