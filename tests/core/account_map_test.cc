#include "core/account_map.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <utility>

namespace olvek::core {
namespace {

Hash32 key(uint32_t n) {
  Hash32 k{};
  for (size_t i = 0; i < 4; ++i) k[i] = static_cast<uint8_t>(n >> (8 * i));
  return k;
}

uint64_t recount(const AccountMap& map) {
  uint64_t total = 0;
  for (const auto& [k, state] : map) total += state.balance;
  return total;
}

// Random sets, updates and erases over a few hundred keys (so the index
// grows, and erases shift probe runs and move entries), against an ordered
// map: after each step every key is found or not as the model says, the
// entries are the model's, and the balance sum is the recount's, also
// when it wraps.
TEST(AccountMapTest, AgreesWithAPlainMapThroughEveryChange) {
  std::mt19937_64 random(7);
  AccountMap map;
  std::map<uint32_t, AccountState> model;
  for (int step = 0; step < 20000; ++step) {
    const uint32_t n = static_cast<uint32_t>(random() % 600);
    const uint64_t balance = random() % 4 == 0 ? UINT64_MAX - random() % 1000 : random() % 1000;
    switch (random() % 3) {
      case 0:
        map.set(key(n), AccountState{balance, n, {}});
        model[n] = AccountState{balance, n, {}};
        break;
      case 1:
        map.update(key(n), [&](AccountState& state) { state.balance += balance; });
        model[n].balance += balance;
        break;
      default:
        map.erase(key(n));
        model.erase(n);
        break;
    }
    if (step % 97 != 0) continue;
    ASSERT_EQ(map.size(), model.size());
    for (uint32_t m = 0; m < 600; ++m) {
      auto expected = model.find(m);
      const AccountState* found = map.find(key(m));
      ASSERT_EQ(found != nullptr, expected != model.end()) << m;
      if (found != nullptr) {
        ASSERT_EQ(*found, expected->second) << m;
      }
    }
    ASSERT_EQ(map.total_balance(), recount(map));
  }
}

// The list of changed accounts: what a copy kept elsewhere reads to follow
// the map by what changed alone.
TEST(AccountMapTest, ListsTheAccountsChangedSinceTheLastTake) {
  struct Case {
    const char* label;
    void (*change)(AccountMap&);
    bool whole;
    std::set<uint32_t> keys;  // listed, for a change that is not whole
  };
  const std::vector<Case> cases = {
      {"nothing", [](AccountMap&) {}, false, {}},
      {"a set, an update and an erase",
       [](AccountMap& m) {
         m.set(key(5), AccountState{1, 0, {}});
         m.update(key(1), [](AccountState& s) { s.sequence = 9; });
         m.erase(key(2));
       },
       false,
       {5, 1, 2}},
      {"an erase of an account it never had", [](AccountMap& m) { m.erase(key(77)); }, false, {}},
      {"assigned a copy",
       [](AccountMap& m) {
         m = AccountMap{{key(8), {}}};
       },
       true,
       {}},
      {"assigned from a moved map",
       [](AccountMap& m) {
         AccountMap other = m;
         m = std::move(other);
       },
       true,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    AccountMap map{{key(1), {10, 0, {}}}, {key(2), {20, 0, {}}}, {key(3), {30, 0, {}}}};
    EXPECT_TRUE(map.take_changes().whole) << "a map made whole counts as changed whole";
    c.change(map);
    AccountChanges changes = map.take_changes();
    EXPECT_EQ(changes.whole, c.whole);
    std::set<uint32_t> listed;
    for (const Hash32& k : changes.keys) listed.insert(k[0]);
    if (!c.whole) {
      EXPECT_EQ(listed, c.keys);
    }
    EXPECT_TRUE(map.take_changes().keys.empty()) << "taken once";
  }
}

// A map moved into a new one hands it its list; a copy starts whole, as
// nothing followed it yet.
TEST(AccountMapTest, AMoveKeepsTheListACopyStartsWhole) {
  AccountMap map{{key(1), {10, 0, {}}}};
  (void)map.take_changes();
  map.set(key(2), AccountState{});
  AccountMap copy = map;
  AccountMap moved = std::move(map);
  EXPECT_TRUE(copy.take_changes().whole);
  AccountChanges handed = moved.take_changes();
  EXPECT_FALSE(handed.whole);
  EXPECT_EQ(handed.keys, std::vector<Hash32>{key(2)});
  EXPECT_EQ(moved, copy);
  EXPECT_EQ(moved.total_balance(), 10u);
}

}  // namespace
}  // namespace olvek::core
