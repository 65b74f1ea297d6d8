/*
 * Table-driven tests for choose_eviction and address_group. The Candidate builder places each
 * peer's connect, block, transaction and ping times as offsets from one fixed instant. in_line and
 * four_with_youngest build peers that share one network, and candidates_of strips the builders
 * down to the EvictionCandidate values the chooser takes. Each eviction case checks that the
 * chosen id, or the absence of a choice, matches the expectation. The grouping cases check whether
 * two addresses land in the same group.
 */
#include "node/peers/eviction.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace olvek::node {
namespace {

using namespace std::chrono_literals;

// Every time in the cases is an offset from this point, so only the relative order of the times
// matters.
const Instant START = Instant{} + 10000h;

// Candidate `id` from `ip`, connected `at` seconds after START (later is younger).
struct Candidate {
  EvictionCandidate c;

  Candidate(ConnectionId id, const char* ip, int at) {
    // The port is 40000 + id, so candidates on one IP still get distinct socket addresses; id 3
    // gets port 40003.
    c.addr = SocketAddr{parse_ip_addr(ip).value(), static_cast<uint16_t>(40000 + id)};
    c.id = id;
    c.connected_at = START + std::chrono::seconds(at);
  }
  // The setters return *this so a case can chain them onto a freshly built candidate.
  Candidate& block(int at) {
    c.last_block = START + std::chrono::seconds(at);
    return *this;
  }
  Candidate& tx(int at) {
    c.last_tx = START + std::chrono::seconds(at);
    return *this;
  }
  Candidate& ping(int ms) {
    c.min_ping = std::chrono::milliseconds(ms);
    return *this;
  }
};

// Copies the EvictionCandidate out of each builder, keeping the cases' builders untouched.
std::vector<EvictionCandidate> candidates_of(std::vector<Candidate> peers) {
  std::vector<EvictionCandidate> out;
  for (Candidate& p : peers) out.push_back(p.c);
  return out;
}

// Peers 1..n from one network, connected in that order, each shaped by `shape`.
std::vector<Candidate> in_line(
    int n, const std::function<void(Candidate&)>& shape = [](Candidate&) {}) {
  std::vector<Candidate> out;
  for (int i = 1; i <= n; ++i) {
    // Peer i gets 10.1.0.i and connects i seconds after START. For n = 4, peers 1 to 4 connect at
    // 1 to 4 s, so peer 4 is the youngest, and all of them share the 10.1 group.
    out.emplace_back(static_cast<ConnectionId>(i), ("10.1.0." + std::to_string(i)).c_str(), i);
    shape(out.back());
  }
  return out;
}

// Four of one network, the youngest shaped by `shape`.
std::vector<Candidate> four_with_youngest(const std::function<void(Candidate&)>& shape) {
  std::vector<Candidate> out = in_line(4);
  // The youngest is the last one built, because in_line connects peers in id order.
  shape(out.back());
  return out;
}

TEST(EvictionTest, ChoosesTheUnprotectedYoungestOfTheLargestGroup) {
  struct Case {
    const char* label;
    std::vector<Candidate> peers;
    std::optional<ConnectionId> evicted;
  };
  const std::vector<Case> cases = {
      {"nobody to evict", {}, std::nullopt},
      {"a lone peer that gave nothing", in_line(1), 1},
      {"the older half stays, the youngest goes", in_line(4), 4},
      {"a block the chain took protects the youngest", four_with_youngest([](Candidate& p) { p.block(9); }), 3},
      {"so does a new transaction", four_with_youngest([](Candidate& p) { p.tx(9); }), 3},
      {"so does a low ping", four_with_youngest([](Candidate& p) { p.ping(3); }), 3},
      // Of five that delivered blocks, the one whose block is oldest is left.
      {"only the four latest blocks protect",
       in_line(5, [](Candidate& p) { p.block(static_cast<int>(p.c.id == 5 ? 0 : 10 + p.c.id)); }), 5},
      {"only the four latest transactions protect",
       in_line(5, [](Candidate& p) { p.tx(static_cast<int>(p.c.id == 5 ? 0 : 10 + p.c.id)); }), 5},
      // Nine measured: the slowest is the ninth.
      {"only the eight lowest pings protect", in_line(9, [](Candidate& p) { p.ping(static_cast<int>(p.c.id)); }), 9},
      {"the lowest pings protect, not the first measured",
       in_line(9, [](Candidate& p) { p.ping(static_cast<int>(10 - p.c.id)); }), 1},
      // Each protection takes from those the earlier ones left: the blocks
      // protect 1..4, the transactions 5..8, the pings 9..16; 17 is left.
      {"the protections add up",
       in_line(17,
               [](Candidate& p) {
                 if (p.c.id <= 4) p.block(1);
                 if (p.c.id <= 8) p.tx(1);
                 p.ping(1);
               }),
       17},
      {"all protected: nobody", in_line(2, [](Candidate& p) { p.block(static_cast<int>(p.c.id)); }), std::nullopt},
      // After the older half (1, 2, 3) the group of 5 and 6 outnumbers 7's.
      {"the largest group loses its youngest, though another's is younger",
       {Candidate(1, "10.1.0.1", 1), Candidate(2, "10.1.9.2", 2), Candidate(3, "10.2.0.3", 3),
        Candidate(5, "10.1.0.5", 5), Candidate(6, "10.1.77.6", 6), Candidate(7, "10.2.0.7", 7)},
       6},
      {"between groups of one size, the one with the youngest",
       {Candidate(1, "10.3.0.1", 1), Candidate(2, "10.3.0.2", 2), Candidate(3, "10.3.0.3", 3),
        Candidate(4, "10.3.0.4", 4), Candidate(5, "10.1.0.5", 5), Candidate(8, "10.1.0.8", 8),
        Candidate(6, "10.2.0.6", 6), Candidate(7, "10.2.0.7", 7)},
       8},
      {"connected at one instant: the later connection is the younger",
       {Candidate(1, "10.1.0.1", 5), Candidate(3, "10.1.0.3", 5), Candidate(2, "10.1.0.2", 5)},
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case gets its own copy of the candidates, so the cases cannot affect each other.
    std::optional<EvictionCandidate> chosen = choose_eviction(candidates_of(c.peers));
    // ASSERT stops the case here when the presence of a choice differs, so *c.evicted is read only
    // when both sides hold a value.
    ASSERT_EQ(chosen.has_value(), c.evicted.has_value());
    if (chosen) {
      EXPECT_EQ(chosen->id, *c.evicted);
    }
  }
}

TEST(EvictionTest, AddressesGroupByTheirNetwork) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "127.0.0.2", true},      {"10.1.2.3", "10.1.200.9", true},
      {"10.1.2.3", "10.2.2.3", false},       {"2001:db8:1::1", "2001:db8:ffff::9", true},
      {"2001:db8::1", "2001:db9::1", false}, {"1.2.0.0", "102::", false},
      {"0.0.1.2", "::102", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " and " + c.b);
    // Only equality of groups is checked. The last two pairs set an IPv4 and an IPv6 address with
    // matching leading bytes side by side, and these must still land in different groups.
    EXPECT_EQ(address_group(parse_ip_addr(c.a).value()) == address_group(parse_ip_addr(c.b).value()), c.same);
  }
}

}  // namespace
}  // namespace olvek::node
