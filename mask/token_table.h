// The tokens of one bundle: every distinct item gets one token, the same in
// every file, numbered per kind in the order items are first given to the
// table.
#ifndef VELD_MASK_TOKEN_TABLE_H_
#define VELD_MASK_TOKEN_TABLE_H_

#include <json/json.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "item_kind.h"

namespace veldmask {

// What the masker asks for each item it meets: the text to put in its
// place. `key` is the item's normalised form (lower case, canonical
// address), `original` the text as it stands.
class Tokens {
 public:
  virtual ~Tokens() = default;
  virtual const std::string& TokenFor(ItemKind kind, std::string_view key,
                                      std::string_view original) = 0;
  // The same for an item the caller numbers itself (a device name by its
  // index), which lets a view answer it without hashing.
  virtual const std::string& TokenForNumbered(size_t number, ItemKind kind, std::string_view key,
                                              std::string_view original) {
    (void)number;
    return TokenFor(kind, key, original);
  }
};

// How keys are hashed and compared. Most keys are 7 to 20 bytes
// (addresses, MAC keys, e-mail addresses): a few word loads and
// multiplications each, inline, where the standard hash is a call and a
// byte loop.
struct KeyHash {
  static uint64_t Hash(std::string_view key) {
    const char* p = key.data();
    size_t n = key.size();
    uint64_t h = Mix(n ^ 0x9e3779b97f4a7c15ull);
    if (n >= 8) {
      for (; n > 8; p += 8, n -= 8) h = Mix(h ^ Load(p, 8));
      return Mix(h ^ Load(p + n - 8, 8));  // the last 8 bytes, overlapping
    }
    if (n >= 4) return Mix(h ^ (Load(p, 4) | Load(p + n - 4, 4) << 32));
    if (n == 0) return h;
    auto byte = [&](size_t at) { return uint64_t(static_cast<unsigned char>(p[at])); };
    return Mix(h ^ (byte(0) | byte(n / 2) << 8 | byte(n - 1) << 16));
  }
  static bool Same(std::string_view a, std::string_view b) {
    size_t n = a.size();
    if (n != b.size()) return false;
    const char *p = a.data(), *q = b.data();
    if (n >= 8) {
      for (; n > 8; p += 8, q += 8, n -= 8) {
        if (Load(p, 8) != Load(q, 8)) return false;
      }
      return Load(p + n - 8, 8) == Load(q + n - 8, 8);
    }
    if (n >= 4) return Load(p, 4) == Load(q, 4) && Load(p + n - 4, 4) == Load(q + n - 4, 4);
    return std::equal(p, p + n, q);
  }
  static uint64_t Load(const char* p, size_t bytes) {
    uint64_t word = 0;
    memcpy(&word, p, bytes);
    return word;
  }
  // Folds the 128-bit product: every bit of `x` reaches the low bits the
  // slot is taken from.
  static uint64_t Mix(uint64_t x) {
    unsigned __int128 product = static_cast<unsigned __int128>(x) * 0xa0761d6478bd642full;
    return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
  }
};

// Places by hash: open addressing over places that keep 32 bits of their
// key's hash (`check`), in one array, so that a lookup reads the array, and
// what the place points to only where the check matches. A `Place` has a
// `uint32_t check` and is free while `place.free()`; Place{} is.
template <typename Place>
class HashSlots {
 public:
  // The place under `hash` for which `holds(place)` is true, or null.
  template <typename Holds>
  const Place* Find(uint64_t hash, Holds holds) const {
    if (slots_.empty()) return nullptr;
    uint32_t check = static_cast<uint32_t>(hash);
    for (size_t at = check & (slots_.size() - 1);; at = (at + 1) & (slots_.size() - 1)) {
      const Place& place = slots_[at];
      if (place.free()) return nullptr;
      if (place.check == check && holds(place)) return &place;
    }
  }
  // Adds `place` (not there yet) under `hash`.
  void Add(uint64_t hash, Place place) {
    if (2 * (used_ + 1) > slots_.size()) {
      std::vector<Place> old = std::move(slots_);
      slots_.assign(std::max<size_t>(64, 2 * old.size()), Place{});
      for (const Place& kept : old) {
        if (!kept.free()) Put(kept);
      }
    }
    place.check = static_cast<uint32_t>(hash);
    Put(place);
    ++used_;
  }
  // Makes room for `count` places at once, in slots that hold none yet.
  void Reserve(size_t count) {
    if (used_ != 0) return;
    size_t size = 64;
    while (size < 2 * count) size *= 2;
    if (size > slots_.size()) slots_.assign(size, Place{});
  }

 private:
  void Put(const Place& place) {
    size_t at = place.check & (slots_.size() - 1);
    while (!slots_[at].free()) at = (at + 1) & (slots_.size() - 1);
    slots_[at] = place;
  }
  // A power of two, at most half used: at most 2^32, as the check picks
  // the slot.
  std::vector<Place> slots_;
  size_t used_ = 0;
};

// Where each of a list's keys is, by hash; the keys are kept by the caller,
// each at a place (a number).
class KeyIndex {
 public:
  static uint64_t Hash(std::string_view key) { return KeyHash::Hash(key); }
  // The place `keyAt(place)` holds `key` at, or SIZE_MAX.
  template <typename KeyAt>
  size_t Find(uint64_t hash, std::string_view key, KeyAt keyAt) const {
    const Place* found = slots_.Find(
        hash, [&](const Place& place) { return KeyHash::Same(keyAt(place.plusOne - 1), key); });
    return found ? found->plusOne - 1 : SIZE_MAX;
  }
  // Adds `place` (not there yet) under `hash`.
  void Add(uint64_t hash, size_t place) { slots_.Add(hash, Place{0, place + 1}); }
  // Makes room for `keys` keys at once, in an index that holds none yet.
  void Reserve(size_t keys) { slots_.Reserve(keys); }

 private:
  struct Place {
    uint32_t check = 0;
    size_t plusOne = 0;
    bool free() const { return plusOne == 0; }
  };
  HashSlots<Place> slots_;
};

// Shared by all threads that mask one bundle.
class TokenTable {
 public:
  // The token of the item whose normalised form is `key` (the same key
  // always gives the same token, whatever kind it is met as); a new item
  // gets the next token of `kind` and keeps `original` for the mapping.
  // Thread-safe.
  const std::string& TokenFor(ItemKind kind, std::string_view key, std::string_view original);

  // An item new to the table, whose token the caller made (ListNumbering
  // makes them on several threads): its kind's next token.
  struct NewItem {
    ItemKind kind;
    uint64_t hash;  // KeyIndex::Hash(key)
    std::string key;
    std::string token;
    std::string original;  // empty when it is the key itself
  };
  // Adds `items`, in order, as TokenFor would have added them: none is in
  // the table yet, and their tokens are each kind's next ones, counting on
  // from Distinct(). Returns where each token is kept; `items` is left
  // empty.
  std::vector<const std::string*> Adopt(std::vector<NewItem>& items);

  // The token given to `key`, or null. Without a lock: only while no
  // thread gives out tokens.
  const std::string* Find(std::string_view key) const;

  // {"TOKEN": {"kind": KIND, "original": TEXT}, ...}, one member per token
  // given out: what translates a masked text back.
  Json::Value Mapping() const;

  size_t size() const;
  // Distinct items met, per kind.
  ItemCounts Distinct() const;

 private:
  const std::string& Give(ItemKind kind, std::string_view key, std::string_view original);

  struct Entry {
    std::string key;
    ItemKind kind;
    std::string token;
    std::string original;  // empty when it is the key itself (most items)
  };
  // The entry of `key` (whose hash is `hash`), or null.
  const Entry* Lookup(uint64_t hash, std::string_view key) const;

  mutable std::mutex mutex_;
  // Each key once, in the order given; a deque's elements stay put as it
  // grows, so the tokens handed out stay valid.
  std::deque<Entry> entries_;
  KeyIndex index_;
  ItemCounts given_{};
};

// Gives out tokens as items are met (the numbering follows the order of the
// calls), answering repeated items without taking the table's lock. Not
// thread-safe; one per thread.
class TokenCache : public Tokens {
 public:
  explicit TokenCache(TokenTable& table) : table_(table) {}
  const std::string& TokenFor(ItemKind kind, std::string_view key,
                              std::string_view original) override;
  const std::string& TokenForNumbered(size_t number, ItemKind kind, std::string_view key,
                                      std::string_view original) override;

 private:
  TokenTable& table_;
  std::vector<const std::string*> numbered_;  // into the table
};

// Reads a text of an ItemList's sealed records at the front of `in`: its
// length in 7-bit groups, lowest first, then its bytes; moves `in` past it.
inline std::string_view TakeSealedText(std::string_view& in) {
  size_t length = 0;
  for (int shift = 0;; shift += 7) {
    unsigned char byte = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    length |= static_cast<size_t>(byte & 0x7f) << shift;
    if (!(byte & 0x80)) break;
  }
  std::string_view taken = in.substr(0, length);
  in.remove_prefix(length);
  return taken;
}

// The items of one text, each once, in the order first met; stands in for
// the tokens while a text is only searched. With placeholders, each item is
// replaced by as many bytes as its kind's shortest token (ItemTokenWidth):
// a NUL, that width, its index in the list in four bytes, padding. A text
// masked that way is turned into the masked text once the items are
// numbered: in place where every token is that long (PatchPlaceholders),
// else by PlaceholderResolver. Such a text must hold no other NUL byte than
// placeholders and the pair "\0\0" (a NUL of the original): see EscapeNuls.
class ItemList : public Tokens {
 public:
  explicit ItemList(bool placeholders = false) : placeholders_(placeholders) {}
  const std::string& TokenFor(ItemKind kind, std::string_view key,
                              std::string_view original) override;
  const std::string& TokenForNumbered(size_t number, ItemKind kind, std::string_view key,
                                      std::string_view original) override;
  size_t size() const { return count_; }
  // After the text's last item: drops what finds an item (a few bytes
  // each are left, instead of a hash table's slots) until they are
  // numbered; no item can be added any more.
  void Seal();
  // The sealed list's items, in order (read them with TakeSealed); their
  // tokens are given by ListNumbering.
  std::string_view sealed() const { return sealed_; }

 private:
  // What finds an item, in 16 bytes: where its record starts in `sealed_`
  // (its kind, then its key's length and key: one place to read for a
  // lookup), its kind (a placeholder needs no look at the record) and its
  // index. Seen{} is free.
  struct Seen {
    uint32_t check;
    uint32_t indexPlusOne;  // 0: free
    uint64_t recordAt : 56;
    uint64_t kind : 8;
    bool free() const { return indexPlusOne == 0; }
  };
  std::string_view KeyOf(const Seen& seen) const {
    std::string_view record(sealed_);
    record.remove_prefix(seen.recordAt + 1);  // past the kind
    return TakeSealedText(record);
  }
  const Seen* Find(uint64_t hash, std::string_view key) const {
    return seen_.Find(hash, [&](const Seen& seen) { return KeyHash::Same(KeyOf(seen), key); });
  }
  // Adds an item not met yet.
  Seen Add(uint64_t hash, ItemKind kind, std::string_view key, std::string_view original);
  const std::string& Placeholder(const Seen& seen);

  bool placeholders_;
  size_t count_ = 0;
  // Per item, in the order first met: kind, key length, key, original
  // length, original (none when it is the key itself). Written as items
  // are met, so that the keys are in one block and sealing moves nothing.
  std::string sealed_;
  std::vector<Seen> numbered_;  // the caller's numbers -> item; free: not seen
  HashSlots<Seen> seen_;
  // Per kind: its placeholder, of which only the index changes.
  std::array<std::string, kItemKindCount> placeholderOf_;
};

// One item of a sealed ItemList.
struct SealedItem {
  ItemKind kind;
  std::string_view key;
  std::string_view original;  // as met first in the text
};

// Reads the item at the front of `in` (within ItemList::sealed()) and
// moves `in` past it. Inline: numbering reads every item of every list.
inline SealedItem TakeSealed(std::string_view& in) {
  ItemKind kind = static_cast<ItemKind>(in.front());
  in.remove_prefix(1);
  std::string_view key = TakeSealedText(in);
  std::string_view original = TakeSealedText(in);
  return SealedItem{kind, key, original.empty() ? key : original};
}

// Appends `text` to `out` with each NUL byte doubled, for ItemList's
// placeholders.
void EscapeNuls(std::string_view text, std::string& out);

// A file's tokens by index, copied next to each other once: patching reads
// one per placeholder, and a pointer into the table for each would reach
// memory all over the table, mostly out of the caches.
class PackedTokens {
 public:
  explicit PackedTokens(const std::vector<const std::string*>& tokens);
  // The token of `index`, or null (none given); `size` gets its length.
  const char* At(uint32_t index, size_t& size) const {
    if (index >= at_.size() || at_[index] == kNone) return nullptr;
    size = static_cast<unsigned char>(bytes_[at_[index]]);
    return bytes_.data() + at_[index] + 1;
  }

 private:
  static constexpr size_t kNone = SIZE_MAX;
  std::string bytes_;       // per token: its length (one byte), the token
  std::vector<size_t> at_;  // index -> where in bytes_, kNone: no token
};

// Replaces, in place, each placeholder (ItemList) in `text` by its token
// from `tokens`, which must be exactly as long. Returns how many bytes of
// `text` are done: all of them, or up to a placeholder cut off at the end
// (whose rest is in what follows); SIZE_MAX when a placeholder is
// malformed, its token is missing or has another length, or the text
// holds a NUL of the original.
size_t PatchPlaceholders(char* text, size_t size, const PackedTokens& tokens);

// Turns placeholder text (ItemList) into masked text, piece by piece.
class PlaceholderResolver {
 public:
  explicit PlaceholderResolver(const std::vector<const std::string*>& tokens) : tokens_(tokens) {}
  // Appends what `piece` resolves to; a placeholder cut off at the piece's
  // end waits for the next one. False on a malformed placeholder.
  bool Feed(std::string_view piece, std::string& out);
  // True when nothing is left waiting.
  bool Finished() const { return pending_.empty(); }

 private:
  const std::vector<const std::string*>& tokens_;
  std::string pending_;
};

// Tokens of items already numbered, read from a table no one writes to any
// more; one per thread. An item the table does not hold (a file that
// changed since it was searched) is counted in missed() and gets an empty
// token: the caller must then drop what it masked.
class NumberedTokens : public Tokens {
 public:
  explicit NumberedTokens(const TokenTable& table) : table_(table) {}
  const std::string& TokenFor(ItemKind kind, std::string_view key,
                              std::string_view original) override;
  const std::string& TokenForNumbered(size_t number, ItemKind kind, std::string_view key,
                                      std::string_view original) override;
  uint64_t missed() const { return missed_; }

 private:
  const TokenTable& table_;
  std::vector<const std::string*> numbered_;
  uint64_t missed_ = 0;
};

}  // namespace veldmask

#endif  // VELD_MASK_TOKEN_TABLE_H_
