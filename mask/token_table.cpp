/*
 * Keeps one token per distinct item in a table guarded by a mutex, and fills tokens into text
 * either at once or in a later pass. TokenCache takes the direct way: it asks the table, which
 * numbers a new item on the spot. For the later pass, ItemList records a text's items and hands
 * out placeholders carrying an index; once the items have tokens, a vector of token pointers in
 * that same index order drives PatchPlaceholders (through PackedTokens) or PlaceholderResolver.
 * NumberedTokens only looks up a table that is already filled. All these pointers lead into the
 * table's entries, which are never removed, so the table must outlive its users.
 */
#include "token_table.h"

#include <string.h>

#include <algorithm>

namespace veldmask {

namespace {

// Its address, not its emptiness, is what NumberedTokens::TokenForNumbered compares to recognise a
// miss.
const std::string kNoToken;

// The token `number` stands for, kept in `numbered` for the next time.
template <typename Lookup>
const std::string& ByNumber(std::vector<const std::string*>& numbered, size_t number,
                            Lookup lookup) {
  if (number < numbered.size() && numbered[number]) return *numbered[number];
  const std::string& token = lookup();
  // Numbers may come in any order: the slots skipped here stay null and are looked up when their
  // number is first asked for.
  if (numbered.size() <= number) numbered.resize(number + 1);
  numbered[number] = &token;
  return token;
}

}  // namespace

const std::string& TokenTable::TokenFor(ItemKind kind, std::string_view key,
                                        std::string_view original) {
  std::lock_guard<std::mutex> lock(mutex_);
  return Give(kind, key, original);
}

// Takes no lock itself, so that Give can call it while TokenFor holds the mutex, which is not
// recursive.
const TokenTable::Entry* TokenTable::Lookup(uint64_t hash, std::string_view key) const {
  size_t place =
      index_.Find(hash, key, [&](size_t at) -> std::string_view { return entries_[at].key; });
  return place == SIZE_MAX ? nullptr : &entries_[place];
}

// Needs the mutex held. A key met again returns before anything is stored, so the entry keeps the
// kind and original of its first meeting.
const std::string& TokenTable::Give(ItemKind kind, std::string_view key,
                                    std::string_view original) {
  uint64_t hash = KeyIndex::Hash(key);
  if (const Entry* found = Lookup(hash, key)) return found->token;
  // Incremented before use: the first item of a kind gets number 1, and given_ is at once the last
  // number used and the count of distinct items.
  uint64_t number = ++given_[KindIndex(kind)];
  entries_.push_back(Entry{std::string(key), kind, ItemToken(kind, number),
                           original == key ? "" : std::string(original)});
  index_.Add(hash, entries_.size() - 1);
  return entries_.back().token;
}

// The result runs parallel to the items as passed in: tokens[i] points to the token of items[i].
std::vector<const std::string*> TokenTable::Adopt(std::vector<NewItem>& items) {
  std::vector<const std::string*> tokens;
  tokens.reserve(items.size());
  std::lock_guard<std::mutex> lock(mutex_);
  for (NewItem& item : items) {
    // Keeps the count in step with the tokens made by the caller, so that a later Give goes on
    // after them instead of repeating a number.
    ++given_[KindIndex(item.kind)];
    entries_.push_back(
        Entry{std::move(item.key), item.kind, std::move(item.token), std::move(item.original)});
    index_.Add(item.hash, entries_.size() - 1);
    tokens.push_back(&entries_.back().token);
  }
  items.clear();
  return tokens;
}

const std::string* TokenTable::Find(std::string_view key) const {
  const Entry* entry = Lookup(KeyIndex::Hash(key), key);
  return entry ? &entry->token : nullptr;
}

Json::Value TokenTable::Mapping() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Json::Value mapping(Json::objectValue);
  for (const Entry& entry : entries_) {
    Json::Value member(Json::objectValue);
    member["kind"] = ItemKindName(entry.kind);
    // An empty original means the text was the key itself, so the key is written out here.
    member["original"] = entry.original.empty() ? entry.key : entry.original;
    mapping[entry.token] = std::move(member);
  }
  return mapping;
}

size_t TokenTable::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

ItemCounts TokenTable::Distinct() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return given_;
}

const std::string& TokenCache::TokenFor(ItemKind kind, std::string_view key,
                                        std::string_view original) {
  return table_.TokenFor(kind, key, original);
}

const std::string& TokenCache::TokenForNumbered(size_t number, ItemKind kind, std::string_view key,
                                                std::string_view original) {
  return ByNumber(numbered_, number,
                  [&]() -> const std::string& { return table_.TokenFor(kind, key, original); });
}

namespace {

// A placeholder: NUL, its width, the item's index, padding.
constexpr size_t kIndexAt = 2;
// 2 + 4 + 1 = 7 bytes: the NUL and the width, the index, and at least one byte of padding.
constexpr size_t kShortestPlaceholder = kIndexAt + sizeof(uint32_t) + 1;

// Writes `length` in 7-bit groups, lowest first; returns how many bytes.
size_t PutLength(size_t length, char* out) {
  size_t bytes = 0;
  for (; length >= 0x80; length >>= 7) out[bytes++] = static_cast<char>(0x80 | (length & 0x7f));
  out[bytes++] = static_cast<char>(length);
  return bytes;
}

}  // namespace

// The reference is to one buffer per kind, and the next call for that kind overwrites its index:
// the caller must copy the bytes before asking again.
const std::string& ItemList::Placeholder(const Seen& seen) {
  if (!placeholders_) return kNoToken;
  ItemKind kind = static_cast<ItemKind>(seen.kind);
  std::string& placeholder = placeholderOf_[KindIndex(kind)];
  if (placeholder.empty()) {
    size_t width = ItemTokenWidth(kind);
    placeholder.assign(width, '_');
    placeholder[0] = '\0';
    placeholder[1] = static_cast<char>(width);
  }
  uint32_t index = seen.indexPlusOne - 1;
  memcpy(&placeholder[kIndexAt], &index, sizeof(index));
  return placeholder;
}

ItemList::Seen ItemList::Add(uint64_t hash, ItemKind kind, std::string_view key,
                             std::string_view original) {
  // An empty original is stored as length 0, which TakeSealed reads back as "same as the key". Key
  // "ab" met as "ab" thus takes five bytes: kind, 2, 'a', 'b', 0.
  if (original == key) original = {};
  // The lengths first, then the texts: one resize, no byte appended alone.
  char keyLength[10], originalLength[10];
  // Ten bytes hold any 64-bit length, at seven bits each.
  size_t keyLengthBytes = PutLength(key.size(), keyLength);
  size_t originalLengthBytes = PutLength(original.size(), originalLength);
  size_t at = sealed_.size();
  sealed_.resize(at + 1 + keyLengthBytes + key.size() + originalLengthBytes + original.size());
  char* out = &sealed_[at];
  *out++ = static_cast<char>(kind);
  out = std::copy_n(keyLength, keyLengthBytes, out);
  out = std::copy_n(key.data(), key.size(), out);
  out = std::copy_n(originalLength, originalLengthBytes, out);
  std::copy_n(original.data(), original.size(), out);
  // The check is left 0 because HashSlots::Add sets it in its own copy; the Seen returned here is
  // used only for its kind and index.
  Seen seen{0, static_cast<uint32_t>(++count_), at, static_cast<uint64_t>(kind)};
  seen_.Add(hash, seen);
  return seen;
}

const std::string& ItemList::TokenFor(ItemKind kind, std::string_view key,
                                      std::string_view original) {
  uint64_t hash = KeyHash::Hash(key);
  const Seen* seen = Find(hash, key);
  return Placeholder(seen ? *seen : Add(hash, kind, key, original));
}

const std::string& ItemList::TokenForNumbered(size_t number, ItemKind kind, std::string_view key,
                                              std::string_view original) {
  if (number < numbered_.size() && !numbered_[number].free()) {
    return Placeholder(numbered_[number]);
  }
  if (numbered_.size() <= number) numbered_.resize(number + 1);
  uint64_t hash = KeyHash::Hash(key);
  const Seen* seen = Find(hash, key);
  // Kept as a copy, since a pointer into seen_ would dangle once the slots grow.
  numbered_[number] = seen ? *seen : Add(hash, kind, key, original);
  return Placeholder(numbered_[number]);
}

void ItemList::Seal() {
  // May move the bytes, so a view from sealed() must be taken after this.
  sealed_.shrink_to_fit();
  seen_ = {};
  numbered_ = {};
}

void EscapeNuls(std::string_view text, std::string& out) {
  for (size_t nul; (nul = text.find('\0')) != std::string_view::npos;) {
    out.append(text.data(), nul + 1);
    out += '\0';
    text.remove_prefix(nul + 1);
  }
  out.append(text.data(), text.size());
}

PackedTokens::PackedTokens(const std::vector<const std::string*>& tokens) {
  at_.reserve(tokens.size());
  bytes_.reserve(tokens.size() * 12);  // most tokens are 7 to 10 bytes
  // The tokens lie all over the table: asking for the ones a few ahead
  // lets their cache misses overlap instead of coming one after another.
  constexpr size_t kAhead = 8;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (i + kAhead < tokens.size() && tokens[i + kAhead]) __builtin_prefetch(tokens[i + kAhead]);
    const std::string* token = tokens[i];
    // A placeholder is at most 255 bytes: a longer token can patch none.
    if (!token || token->size() > 0xff) {
      // Pushed even without a token, so that at_ keeps one slot per item index.
      at_.push_back(kNone);
      continue;
    }
    at_.push_back(bytes_.size());
    bytes_ += static_cast<char>(token->size());
    bytes_ += *token;
  }
}

size_t PatchPlaceholders(char* text, size_t size, const PackedTokens& tokens) {
  for (char* at = text; at < text + size;) {
    char* nul = static_cast<char*>(memchr(at, '\0', static_cast<size_t>(text + size - at)));
    if (!nul) break;
    size_t left = static_cast<size_t>(text + size - nul);
    // The first test also guarantees that nul[1] can be read. With 20 bytes of text and a
    // placeholder of width 9 at offset 15, only 5 are left: 15 is returned, and the caller carries
    // on from that NUL once the rest is there.
    if (left < kShortestPlaceholder || left < static_cast<unsigned char>(nul[1])) {
      return static_cast<size_t>(nul - text);
    }
    size_t width = static_cast<unsigned char>(nul[1]);
    uint32_t index;
    memcpy(&index, nul + kIndexAt, sizeof(index));
    size_t tokenSize = 0;
    const char* token = tokens.At(index, tokenSize);
    // Equal widths are what allow patching in place. Placeholders before this one have already
    // been replaced when SIZE_MAX is returned.
    if (width < kShortestPlaceholder || !token || tokenSize != width) return SIZE_MAX;
    memcpy(nul, token, width);
    at = nul + width;
  }
  return size;
}

bool PlaceholderResolver::Feed(std::string_view piece, std::string& out) {
  // Declared outside the block because `piece` goes on viewing it through the whole loop.
  std::string joined;
  if (!pending_.empty()) {
    joined = pending_ + std::string(piece);
    piece = joined;
    pending_.clear();
  }
  for (size_t nul; (nul = piece.find('\0')) != std::string_view::npos;) {
    out.append(piece.data(), nul);
    piece.remove_prefix(nul);
    // One byte cannot tell an escaped NUL from a placeholder. A second NUL completes the pair with
    // two bytes; any other second byte is the width, and that many bytes must be there.
    if (piece.size() < 2 ||
        (piece[1] != '\0' && piece.size() < static_cast<unsigned char>(piece[1]))) {
      pending_.assign(piece.data(), piece.size());
      return true;
    }
    if (piece[1] == '\0') {
      out += '\0';
      piece.remove_prefix(2);
      continue;
    }
    size_t width = static_cast<unsigned char>(piece[1]);
    uint32_t index;
    if (width < kShortestPlaceholder) return false;
    memcpy(&index, piece.data() + kIndexAt, sizeof(index));
    if (index >= tokens_.size() || !tokens_[index]) return false;
    out += *tokens_[index];
    // Skips the placeholder's width, not the token's length: the two may differ here, unlike in
    // PatchPlaceholders.
    piece.remove_prefix(width);
  }
  out.append(piece.data(), piece.size());
  return true;
}

const std::string& NumberedTokens::TokenFor(ItemKind, std::string_view key, std::string_view) {
  const std::string* token = table_.Find(key);
  if (token) return *token;
  ++missed_;
  return kNoToken;
}

const std::string& NumberedTokens::TokenForNumbered(size_t number, ItemKind kind,
                                                    std::string_view key,
                                                    std::string_view original) {
  if (number < numbered_.size() && numbered_[number]) return *numbered_[number];
  const std::string& token = TokenFor(kind, key, original);
  // A miss is not remembered under its number, so each further meeting of the item is looked up
  // and counted in missed_ again.
  if (&token == &kNoToken) return token;
  return ByNumber(numbered_, number, [&]() -> const std::string& { return token; });
}

}  // namespace veldmask
