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
#include <string_view>
#include <vector>

#include "thread_team.h"
#include "token_table.h"

namespace veldmask {

// Number() runs these steps on a team's threads; a step begins when the one
// before has ended on every thread:
//   - the lists are cut into parts of about as many items; each part lists
//     its items once, in the order they first appear in it (a thread walks
//     a few lists and a table of its own, instead of every thread walking
//     every list, or one table under a lock);
//   - for the items whose hashes fall in one share, which part's
//     appearance is the first of all, and whether the table holds the item
//     already;
//   - on one thread, the new items get their numbers, in order (a pass
//     over the parts' first appearances);
//   - each part makes the tokens of the new items it met first;
//   - on one thread, the table takes them (about as many moves as there
//     are new items).
// Then TakeTokens gives each list's tokens, on any thread.
class ListNumbering {
 public:
  // `lists` are sealed (ItemList::Seal) and stay as they are until every
  // list's tokens are taken; cut into at most `parts` parts.
  ListNumbering(std::vector<const ItemList*> lists, unsigned parts);

  // Every thread of `team` calls it, as it does ThreadTeam::Share; false
  // when the team has failed. No other thread gives `table` tokens
  // meanwhile.
  bool Number(ThreadTeam& team, TokenTable& table);
  // The tokens of list `list`'s items, by index (see ItemList), valid as
  // long as the table; in `exact` whether each is as long as its
  // placeholder. Once for each list, on any thread.
  std::vector<const std::string*> TakeTokens(size_t list, bool& exact);
  // Frees what the numbering kept, on every thread of `team` at once
  // (freeing it on one took a millisecond for the bench's tree).
  void Release(ThreadTeam& team);

 private:
  // An item as a part met it first: its key and original are kept in the
  // part's `texts`, next to the keys of its other items, so that finding
  // it again reads a few small blocks instead of every list.
  struct Appearance {
    uint64_t hash;
    size_t at;  // in `texts`: the key, then the original unless it is the key
    uint32_t keySize;
    uint32_t originalSize;  // 0: the original is the key
    ItemKind kind;
  };
  // Which appearance (of which part) is an item's first of all.
  struct First {
    uint32_t part;
    uint32_t item;
  };
  struct Part {
    size_t begin = 0, end = 0;  // its lists
    std::string texts;
    std::vector<Appearance> items;  // each item once, in the order met
    std::vector<First> first;       // by item
    // Its items by share (in order within each): those of share `s` are
    // byShare[shareStart[s]] to byShare[shareStart[s + 1] - 1].
    std::vector<uint32_t> byShare;
    std::vector<size_t> shareStart;
    // By item, for the first ones: the token (of the table, once it has
    // taken the new items).
    std::vector<const std::string*> tokens;
    // The new items it met first: by item, their numbers, then tokens.
    std::vector<std::pair<uint32_t, uint64_t>> numbered;
    std::vector<TokenTable::NewItem> made;
    std::string_view KeyOf(const Appearance& item) const {
      return std::string_view(texts.data() + item.at, item.keySize);
    }
    std::string_view OriginalOf(const Appearance& item) const {
      return item.originalSize == 0
                 ? KeyOf(item)
                 : std::string_view(texts.data() + item.at + item.keySize, item.originalSize);
    }
  };
  struct Share {
    std::vector<First> items;
    KeyIndex index;
  };
  size_t ShareOf(uint64_t hash) const {
    return static_cast<size_t>(((hash >> 32) * shares_.size()) >> 32);
  }
  void Gather(Part& part);
  void Settle(size_t share, const TokenTable& table);
  void NumberNew(const TokenTable& table);
  void MakeTokens(Part& part);
  void Adopt(TokenTable& table);

  std::vector<const ItemList*> lists_;
  std::vector<size_t> partOf_;  // by list
  // By list, by item: the item's place in its part's `items`.
  std::vector<std::vector<uint32_t>> placeOf_;
  std::vector<Part> parts_;
  std::vector<Share> shares_;
};

}  // namespace veldmask

#endif  // VELD_MASK_LIST_NUMBERING_H_
