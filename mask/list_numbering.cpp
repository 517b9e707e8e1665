#include "list_numbering.h"

#include <algorithm>

namespace veldmask {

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
    size_t upTo = total * (parts_.size() + 1) / wanted;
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

SealedItem ListNumbering::ItemAt(const Appearance& appearance) const {
  std::string_view in = lists_[appearance.list]->sealed().substr(appearance.at);
  return TakeSealed(in);
}

void ListNumbering::Gather(size_t at) {
  Part& part = parts_[at];
  KeyIndex index;
  auto keyAt = [&](size_t item) { return ItemAt(part.items[item]).key; };
  for (size_t list = part.begin; list < part.end; ++list) {
    std::string_view sealed = lists_[list]->sealed();
    std::vector<uint32_t>& places = placeOf_[list];
    places.reserve(lists_[list]->size());
    for (std::string_view in = sealed; !in.empty();) {
      size_t record = sealed.size() - in.size();
      std::string_view key = TakeSealed(in).key;
      uint64_t hash = KeyIndex::Hash(key);
      size_t place = index.Find(hash, key, keyAt);
      if (place == SIZE_MAX) {
        place = part.items.size();
        part.items.push_back(Appearance{hash, record, static_cast<uint32_t>(list)});
        index.Add(hash, place);
      }
      places.push_back(static_cast<uint32_t>(place));
    }
  }
  part.first.resize(part.items.size());
  part.tokens.resize(part.items.size());
}

void ListNumbering::Settle(size_t at) {
  Share& share = shares_[at];
  auto keyAt = [&](size_t item) {
    const First& first = share.items[item];
    return ItemAt(parts_[first.part].items[first.item]).key;
  };
  // Parts in order, each one's items in order: the first appearance found
  // is the first of all.
  for (size_t p = 0; p < parts_.size(); ++p) {
    Part& part = parts_[p];
    for (size_t item = 0; item < part.items.size(); ++item) {
      uint64_t hash = part.items[item].hash;
      if (ShareOf(hash) != at) continue;
      size_t place = share.index.Find(hash, ItemAt(part.items[item]).key, keyAt);
      if (place == SIZE_MAX) {
        place = share.items.size();
        share.items.push_back(First{static_cast<uint32_t>(p), static_cast<uint32_t>(item)});
        share.index.Add(hash, place);
      }
      part.first[item] = share.items[place];
    }
  }
}

void ListNumbering::Give(TokenTable& table) {
  table.Batch([&](auto give) {
    for (size_t p = 0; p < parts_.size(); ++p) {
      Part& part = parts_[p];
      for (size_t item = 0; item < part.items.size(); ++item) {
        const First& first = part.first[item];
        if (first.part != p || first.item != item) continue;
        SealedItem met = ItemAt(part.items[item]);
        part.tokens[item] = &give(met.kind, met.key, met.original);
      }
    }
  });
  shares_ = {};
}

std::vector<const std::string*> ListNumbering::TokensOf(size_t list, bool& exact) const {
  const Part& part = parts_[partOf_[list]];
  const std::vector<uint32_t>& places = placeOf_[list];
  std::vector<const std::string*> tokens;
  tokens.reserve(places.size());
  exact = true;
  size_t item = 0;
  for (std::string_view in = lists_[list]->sealed(); !in.empty(); ++item) {
    ItemKind kind = TakeSealed(in).kind;
    const First& first = part.first[places[item]];
    const std::string* token = parts_[first.part].tokens[first.item];
    tokens.push_back(token);
    exact = exact && token->size() == ItemTokenWidth(kind);
  }
  return tokens;
}

}  // namespace veldmask
