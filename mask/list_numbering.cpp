/*
 * Turns sealed item lists into tokens, with the work cut by runs of lists (parts) and by hash
 * (shares). Gather gives every list entry a place in its part, Settle links each place to the
 * item's first appearance in any part, and the later steps give those first appearances their
 * tokens. TakeTokens follows the chain back: entry, place, first appearance, token. The parallel
 * steps take no lock of their own, because each call writes only its own part or the items of its
 * own share. Number must succeed before TakeTokens, and Release comes last.
 */
#include "list_numbering.h"

#include <algorithm>
#include <array>

namespace veldmask {

// lists_ is declared before the other two members, so it is already filled when they take its
// size.
ListNumbering::ListNumbering(std::vector<const ItemList*> lists, unsigned parts)
    : lists_(std::move(lists)), partOf_(lists_.size()), placeOf_(lists_.size()) {
  size_t total = 0;
  for (const ItemList* list : lists_) total += list->size();
  // Parts of about as many items, each a run of whole lists.
  size_t wanted = std::max<size_t>(1, std::min<size_t>(parts, lists_.size()));
  size_t taken = 0;
  for (size_t list = 0; list < lists_.size();) {
    Part part;
    part.begin = list;
    // Where this part should end, counted in items from the first list: with lists of 4, 1, 3 and
    // 2 items and two parts wanted, 10 * 1 / 2 = 5, so the first part takes 4 + 1 and the second
    // the rest.
    size_t upTo = total * (parts_.size() + 1) / wanted;
    // Takes at least one list, so the outer loop advances even when the target is already reached;
    // the last wanted part takes whatever remains, empty lists included.
    do {
      taken += lists_[list]->size();
      ++list;
    } while (list < lists_.size() && (taken < upTo || parts_.size() + 1 == wanted));
    part.end = list;
    for (size_t in = part.begin; in < part.end; ++in) partOf_[in] = parts_.size();
    parts_.push_back(std::move(part));
  }
  shares_.resize(std::max<size_t>(1, parts_.size()));
}

bool ListNumbering::Number(ThreadTeam& team, TokenTable& table) {
  // Wraps a step in the signature that Share calls; the 0 says that the step did not fail.
  auto each = [](auto step) {
    return [step](size_t at, std::string&) {
      step(at);
      return 0;
    };
  };
  return team.Share(parts_.size(), each([&](size_t part) { Gather(parts_[part]); })) &&
         team.Share(shares_.size(), each([&](size_t share) { Settle(share, table); }),
                    [&] { NumberNew(table); }) &&
         team.Share(parts_.size(), each([&](size_t part) { MakeTokens(parts_[part]); }),
                    [&] { Adopt(table); });
}

void ListNumbering::Gather(Part& part) {
  KeyIndex index;
  size_t longest = 0;
  for (size_t list = part.begin; list < part.end; ++list) {
    longest = std::max(longest, lists_[list]->size());
  }
  index.Reserve(longest);  // at least as many items as its longest list
  // Keys are reached by their offset, since `texts` can move in memory as it grows.
  auto keyAt = [&](size_t item) { return part.KeyOf(part.items[item]); };
  for (size_t list = part.begin; list < part.end; ++list) {
    std::vector<uint32_t>& places = placeOf_[list];
    places.reserve(lists_[list]->size());
    for (std::string_view in = lists_[list]->sealed(); !in.empty();) {
      SealedItem met = TakeSealed(in);
      uint64_t hash = KeyIndex::Hash(met.key);
      size_t place = index.Find(hash, met.key, keyAt);
      if (place == SIZE_MAX) {
        place = part.items.size();
        std::string_view original = met.original == met.key ? std::string_view() : met.original;
        part.items.push_back(Appearance{hash, part.texts.size(),
                                        static_cast<uint32_t>(met.key.size()),
                                        static_cast<uint32_t>(original.size()), met.kind});
        part.texts.append(met.key.data(), met.key.size());
        part.texts.append(original.data(), original.size());
        index.Add(hash, place);
      }
      places.push_back(static_cast<uint32_t>(place));
    }
  }
  // Sized here, so that the threads in Settle fill separate elements and none of them resizes.
  part.first.resize(part.items.size());
  part.tokens.resize(part.items.size());
  // Sorted by share, so that each share reads its own items only.
  part.shareStart.assign(shares_.size() + 1, 0);
  // A counting sort. Items of shares 1, 0, 1 give the starts {0, 1, 3} and byShare {1, 0, 2};
  // those of one share stay in the order met, which Settle relies on.
  for (const Appearance& met : part.items) ++part.shareStart[ShareOf(met.hash) + 1];
  for (size_t share = 1; share <= shares_.size(); ++share) {
    part.shareStart[share] += part.shareStart[share - 1];
  }
  std::vector<size_t> next(part.shareStart.begin(), part.shareStart.end() - 1);
  part.byShare.resize(part.items.size());
  for (size_t item = 0; item < part.items.size(); ++item) {
    part.byShare[next[ShareOf(part.items[item].hash)]++] = static_cast<uint32_t>(item);
  }
}

void ListNumbering::Settle(size_t at, const TokenTable& table) {
  if (parts_.size() == 1) {  // one thread: every appearance of the part is the first
    Part& part = parts_[0];
    for (uint32_t item = 0; item < part.items.size(); ++item) {
      part.first[item] = First{0, item};
      part.tokens[item] = table.Find(part.KeyOf(part.items[item]));
    }
    return;
  }
  // Equal keys have equal hashes and so fall in one share, which therefore sees every appearance
  // of its items.
  Share& share = shares_[at];
  auto keyAt = [&](size_t item) {
    const First& first = share.items[item];
    const Part& part = parts_[first.part];
    return part.KeyOf(part.items[first.item]);
  };
  // Parts in order, each one's items in order: the first appearance found
  // is the first of all.
  for (size_t p = 0; p < parts_.size(); ++p) {
    Part& part = parts_[p];
    for (size_t in = part.shareStart[at]; in < part.shareStart[at + 1]; ++in) {
      uint32_t item = part.byShare[in];
      const Appearance& met = part.items[item];
      std::string_view key = part.KeyOf(met);
      size_t place = share.index.Find(met.hash, key, keyAt);
      if (place == SIZE_MAX) {
        place = share.items.size();
        share.items.push_back(First{static_cast<uint32_t>(p), item});
        share.index.Add(met.hash, place);
        // Only the first appearance is looked up; later ones keep a null here and reach the token
        // through `first`.
        part.tokens[item] = table.Find(key);  // null for an item new to the table
      }
      part.first[item] = share.items[place];
    }
  }
}

void ListNumbering::NumberNew(const TokenTable& table) {
  // Settle was the last step to use the shares, so their memory can go.
  shares_ = {};
  // Numbers go on from what the table holds: with 3 items of a kind there, the next new one gets
  // 4. Walking parts and items in order keeps the numbers independent of how the lists were cut.
  ItemCounts given = table.Distinct();
  for (size_t p = 0; p < parts_.size(); ++p) {
    Part& part = parts_[p];
    for (size_t item = 0; item < part.items.size(); ++item) {
      const First& first = part.first[item];
      // Skips items that an earlier part met first and those the table already has a token for.
      if (first.part != p || first.item != item || part.tokens[item]) continue;
      part.numbered.emplace_back(item, ++given[KindIndex(part.items[item].kind)]);
    }
  }
}

// `made` keeps the order of `numbered`, by which Adopt matches tokens to items.
void ListNumbering::MakeTokens(Part& part) {
  part.made.reserve(part.numbered.size());
  for (const auto& [item, number] : part.numbered) {
    const Appearance& met = part.items[item];
    std::string_view key = part.KeyOf(met);
    part.made.push_back(TokenTable::NewItem{
        met.kind, met.hash, std::string(key), ItemToken(met.kind, number),
        met.originalSize == 0 ? std::string() : std::string(part.OriginalOf(met))});
  }
}

void ListNumbering::Adopt(TokenTable& table) {
  for (Part& part : parts_) {
    std::vector<const std::string*> tokens = table.Adopt(part.made);
    for (size_t at = 0; at < tokens.size(); ++at) part.tokens[part.numbered[at].first] = tokens[at];
    part.made = {};
    part.numbered = {};
  }
}

std::vector<const std::string*> ListNumbering::TakeTokens(size_t list, bool& exact) {
  // Computed once, in the first call; C++ makes other threads wait until it is done.
  static const std::array<size_t, kItemKindCount> widths = [] {
    std::array<size_t, kItemKindCount> all{};
    for (size_t k = 0; k < kItemKindCount; ++k) all[k] = ItemTokenWidth(ItemKind(k));
    return all;
  }();
  const Part& part = parts_[partOf_[list]];
  const std::vector<uint32_t>& places = placeOf_[list];
  std::vector<const std::string*> tokens(places.size());
  bool allAsLong = true;
  size_t item = 0;
  for (std::string_view in = lists_[list]->sealed(); !in.empty(); ++item) {
    // The kind of this very entry, which can differ from that of the item's first appearance,
    // after which the token is made. The token may then have another width than the placeholder,
    // and `exact` becomes false.
    ItemKind kind = TakeSealed(in).kind;
    const First& first = part.first[places[item]];
    const std::string* token = parts_[first.part].tokens[first.item];
    tokens[item] = token;
    allAsLong = allAsLong && token->size() == widths[KindIndex(kind)];
  }
  exact = allAsLong;
  placeOf_[list] = {};  // freed here, on every thread, instead of all at the end on one
  return tokens;
}

void ListNumbering::Release(ThreadTeam& team) {
  team.Share(parts_.size(), [&](size_t at, std::string&) {
    // TakeTokens cannot be called after this; tokens already handed out stay valid, as they belong
    // to the table.
    parts_[at] = Part();
    return 0;
  });
}

}  // namespace veldmask
