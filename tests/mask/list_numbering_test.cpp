// Numbering many item lists on a team of threads gives each item the token
// that one thread giving the table every list's items in turn gives it.
#include "list_numbering.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "thread_team.h"
#include "token_table.h"

namespace {

using veldmask::ItemKind;
using veldmask::ItemList;
using veldmask::TokenTable;

struct Item {
  ItemKind kind;
  std::string key;
  std::string original;
};
using Lists = std::vector<std::vector<Item>>;

// `count` lists of up to `longest` items drawn from `pool` keys, the
// common ones far more often; a key is met as one of two kinds and in two
// spellings, so the first appearance decides both.
Lists RandomLists(unsigned seed, size_t count, size_t longest, size_t pool) {
  std::mt19937 rng(seed);
  Lists lists(count);
  for (std::vector<Item>& list : lists) {
    size_t items = longest == 0 ? 0 : rng() % (longest + 1);
    for (size_t i = 0; i < items; ++i) {
      double r = std::uniform_real_distribution<double>(0, 1)(rng);
      size_t key = static_cast<size_t>(pool * r * r);
      ItemKind kind = (key + rng() % 2) % 3 == 0 ? ItemKind::kUser : ItemKind::kIpv4;
      std::string name = "k" + std::to_string(key);
      list.push_back({kind, name, rng() % 2 ? name : "K" + name.substr(1)});
    }
  }
  return lists;
}

// `lists` as sealed item lists (each item once, in the order first met).
std::vector<std::unique_ptr<ItemList>> Sealed(const Lists& lists) {
  std::vector<std::unique_ptr<ItemList>> sealed;
  for (const std::vector<Item>& list : lists) {
    sealed.emplace_back(new ItemList(true));
    for (const Item& item : list) sealed.back()->TokenFor(item.kind, item.key, item.original);
    sealed.back()->Seal();
  }
  return sealed;
}

// What one thread gives: every list's items in turn, straight to the table.
std::vector<std::vector<std::string>> OneByOne(const std::vector<std::unique_ptr<ItemList>>& lists,
                                               TokenTable& table) {
  std::vector<std::vector<std::string>> tokens;
  for (const auto& list : lists) {
    tokens.emplace_back();
    for (std::string_view in = list->sealed(); !in.empty();) {
      veldmask::SealedItem item = veldmask::TakeSealed(in);
      tokens.back().push_back(table.TokenFor(item.kind, item.key, item.original));
    }
  }
  return tokens;
}

// The same through ListNumbering on `threads` threads; `exact` per list.
std::vector<std::vector<std::string>> OnTeam(const std::vector<std::unique_ptr<ItemList>>& lists,
                                             TokenTable& table, unsigned threads,
                                             std::vector<char>& exact) {
  std::vector<const ItemList*> order;
  for (const auto& list : lists) order.push_back(list.get());
  veldmask::ListNumbering numbering(order, threads);
  std::vector<std::vector<std::string>> tokens(lists.size());
  exact.assign(lists.size(), false);
  std::string error;
  int rc = veldmask::ThreadTeam::Run(
      threads,
      [&](veldmask::ThreadTeam& team) {
        auto each = [](auto step) {
          return [step](size_t at, std::string&) {
            step(at);
            return 0;
          };
        };
        if (!numbering.Number(team, table)) return;
        team.Share(lists.size(), each([&](size_t list) {
                     bool all = false;
                     for (const std::string* token : numbering.TakeTokens(list, all)) {
                       tokens[list].push_back(*token);
                     }
                     exact[list] = all;
                   }));
        numbering.Release(team);
      },
      error);
  EXPECT_EQ(0, rc) << error;
  return tokens;
}

TEST(ListNumberingTest, TokensAreThoseOfOneThreadWhateverTheThreads) {
  struct Case {
    const char* what;
    Lists lists;
    std::vector<Item> before;  // given to the table first
  };
  Lists bigKind(3);
  // Past a kind's 9999th item its tokens grow: those lists are not exact.
  for (int i = 0; i < 10050; ++i)
    bigKind[1 + i % 2].push_back({ItemKind::kIpv4, "a" + std::to_string(i), ""});
  for (std::vector<Item>& list : bigKind) {
    for (Item& item : list) item.original = item.key;
  }
  bigKind[0] = {{ItemKind::kMac, "m1", "m1"}};
  const Case cases[] = {
      {"no list", {}, {}},
      {"empty lists", {{}, {}, {}}, {}},
      {"one list", RandomLists(1, 1, 500, 80), {}},
      {"more threads than lists", RandomLists(2, 3, 50, 20), {}},
      {"many lists sharing items", RandomLists(3, 200, 400, 3000), {}},
      {"a table that holds some already",
       RandomLists(4, 40, 300, 500),
       {{ItemKind::kHost, "k7", "K7"}, {ItemKind::kIpv4, "elsewhere", "elsewhere"}}},
      {"a kind past its 9999th item", bigKind, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::unique_ptr<ItemList>> lists = Sealed(c.lists);
    TokenTable oneTable;
    for (const Item& item : c.before) oneTable.TokenFor(item.kind, item.key, item.original);
    std::vector<std::vector<std::string>> one = OneByOne(lists, oneTable);
    for (unsigned threads : {1u, 2u, 5u, 15u}) {
      TokenTable table;
      for (const Item& item : c.before) table.TokenFor(item.kind, item.key, item.original);
      std::vector<char> exact;
      EXPECT_EQ(one, OnTeam(lists, table, threads, exact)) << c.what << ", " << threads;
      EXPECT_EQ(oneTable.Mapping(), table.Mapping()) << c.what << ", " << threads;
      EXPECT_EQ(oneTable.Distinct(), table.Distinct()) << c.what << ", " << threads;
      for (size_t list = 0; list < lists.size(); ++list) {
        bool allAsLong = true;
        std::string_view in = lists[list]->sealed();
        for (const std::string& token : one[list]) {
          allAsLong =
              allAsLong && token.size() == veldmask::ItemTokenWidth(veldmask::TakeSealed(in).kind);
        }
        EXPECT_EQ(allAsLong, exact[list] != 0) << c.what << ", list " << list;
      }
    }
  }
}

// A step's failure ends the team's work: later steps start no job, the
// first cause is the one reported, and a step reads what earlier ones
// wrote.
TEST(ThreadTeamTest, AFailureEndsTheLaterSteps) {
  for (unsigned threads : {1u, 4u}) {
    for (bool fail : {false, true}) {
      std::vector<int> squares(100, 0);
      std::atomic<int> later{0};
      std::atomic<int> lasts{0};
      std::string error;
      int rc = veldmask::ThreadTeam::Run(
          threads,
          [&](veldmask::ThreadTeam& team) {
            bool done = team.Share(
                squares.size(),
                [&](size_t at, std::string& cause) {
                  squares[at] = static_cast<int>(at * at);
                  cause = "part " + std::to_string(at);
                  return fail && at == 42 ? -1 : 0;
                },
                [&] { ++lasts; });
            if (!done) return;
            team.Share(squares.size(), [&](size_t at, std::string&) {
              if (squares[at] == static_cast<int>(at * at)) ++later;
              return 0;
            });
          },
          error);
      EXPECT_EQ(fail ? -1 : 0, rc) << threads;
      EXPECT_EQ(fail ? "part 42" : "", error) << threads;
      EXPECT_EQ(fail ? 0 : 100, later.load()) << threads;
      EXPECT_EQ(fail ? 0 : 1, lasts.load()) << threads;
    }
  }
}

// A thread woken at the end of a step learns that step's outcome, not a
// later one's: when the thread that ended the step fails in the next one
// before the woken thread looks, the woken thread must still take part in
// that next step, or the team waits for it forever.
TEST(ThreadTeamTest, AThreadWokenLateStillTakesPartInTheFailedStep) {
  auto team = std::async(std::launch::async, [] {
    int stuck = 0;
    for (int run = 0; run < 5; ++run) {
      std::string error;
      int rc = veldmask::ThreadTeam::Run(
          2,
          [&](veldmask::ThreadTeam& team) {
            // The other thread falls asleep while this step's one part runs.
            bool done = team.Share(1, [](size_t, std::string&) {
              std::this_thread::sleep_for(std::chrono::milliseconds(20));
              return 0;
            });
            if (!done) return;
            done = team.Share(1, [](size_t, std::string& cause) {
              cause = "the second step";
              return -1;
            });
            if (!done) return;
            team.Share(1, [](size_t, std::string&) { return 0; });
          },
          error);
      if (rc != -1 || error != "the second step") ++stuck;
    }
    return stuck;
  });
  if (team.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // The team's threads cannot be stopped: the test ends here.
    fprintf(stderr, "the team never finished: a thread left it before a step\n");
    _exit(1);
  }
  EXPECT_EQ(0, team.get());
}

}  // namespace
