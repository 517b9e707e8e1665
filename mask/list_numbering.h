// Numbering the items of many texts at once, on several threads, exactly
// as one thread would: giving a TokenTable every item of the first list,
// then of the second, and so on (TokenTable::TokenFor). An item's kind,
// original and number are those of its first appearance in that order,
// whatever the number of threads.
#ifndef VELD_MASK_LIST_NUMBERING_H_
#define VELD_MASK_LIST_NUMBERING_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "token_table.h"

namespace veldmask {

// Four steps, each shared out among threads (ThreadTeam) but the third; a
// step begins when the one before has ended on every thread:
//   1. Gather(part): the lists are cut into parts of about as many items;
//      each part lists its items once, in the order they first appear in
//      it. (A thread walks a few lists and a table of its own, instead of
//      every thread walking every list or one table under a lock.)
//   2. Settle(share): for the items whose hashes fall in one share, which
//      part's appearance is the first of all.
//   3. Give(table): on one thread, each item's first appearance of all
//      gets its token from the table, in order (about as many calls as
//      there are distinct items).
//   4. TokensOf(list): a list's tokens, read from what the steps found.
class ListNumbering {
 public:
  // `lists` are sealed (ItemList::Seal) and stay as they are until every
  // list's tokens are taken; cut into at most `parts` parts.
  ListNumbering(std::vector<const ItemList*> lists, unsigned parts);

  size_t parts() const { return parts_.size(); }
  size_t shares() const { return shares_.size(); }
  void Gather(size_t part);
  void Settle(size_t share);
  void Give(TokenTable& table);
  // The tokens of list `list`'s items, by index (see ItemList), valid as
  // long as the table; in `exact` whether each is as long as its
  // placeholder.
  std::vector<const std::string*> TokensOf(size_t list, bool& exact) const;

 private:
  // Where an item appears: its list, and where its record begins in the
  // list's sealed items.
  struct Appearance {
    uint64_t hash;
    size_t at;
    uint32_t list;
  };
  // Which appearance (of which part) is an item's first of all.
  struct First {
    uint32_t part;
    uint32_t item;
  };
  struct Part {
    size_t begin = 0, end = 0;               // its lists
    std::vector<Appearance> items;           // each item once, in the order met
    std::vector<First> first;                // by item, from Settle
    std::vector<const std::string*> tokens;  // by item, for the first ones
  };
  struct Share {
    std::vector<First> items;
    KeyIndex index;
  };
  SealedItem ItemAt(const Appearance& appearance) const;
  size_t ShareOf(uint64_t hash) const {
    return static_cast<size_t>(((hash >> 32) * shares_.size()) >> 32);
  }

  std::vector<const ItemList*> lists_;
  std::vector<size_t> partOf_;  // by list
  // By list, by item: the item's place in its part's `items`.
  std::vector<std::vector<uint32_t>> placeOf_;
  std::vector<Part> parts_;
  std::vector<Share> shares_;
};

}  // namespace veldmask

#endif  // VELD_MASK_LIST_NUMBERING_H_
