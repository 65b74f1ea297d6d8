/*
 * Checks that size_connection_limits shares a descriptor limit between inbound peers and REST
 * connections after setting aside DESCRIPTORS_KEPT, that no limit lets the shares reach into that
 * reserve, and that connection_limits_line reports a reduced split.
 */
#include "node/descriptor_budget.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace olvek::node {
namespace {

TEST(DescriptorBudgetTest, ConnectionLimitsAreSizedFromTheDescriptorLimit) {
  struct Case {
    const char* label;
    uint64_t descriptor_limit;
    size_t inbound_peers;
    size_t rest_connections;
    bool reduced;
  };
  // The defaults are 1024 inbound and 256 REST; with 144 kept, 1424 fits them exactly and 1423
  // costs one inbound peer, while at 1024 the 880 left are split 704 and 176.
  const std::vector<Case> cases = {
      {"no limit", std::numeric_limits<uint64_t>::max(), 1024, 256, false},
      {"a common hard limit", 1'048'576, 1024, 256, false},
      {"exactly room for the defaults", 1424, 1024, 256, false},
      {"one descriptor short", 1423, 1023, 256, true},
      {"a common soft limit", 1024, 704, 176, true},
      {"a small limit", 256, 89, 23, true},
      {"only what is kept", 144, 0, 0, true},
      {"none", 0, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ConnectionLimits limits = size_connection_limits(c.descriptor_limit);
    EXPECT_EQ(limits.inbound_peers, c.inbound_peers);
    EXPECT_EQ(limits.rest_connections, c.rest_connections);
    EXPECT_EQ(limits.reduced, c.reduced);
  }
}

// Whatever the limit, the connections together leave the kept descriptors.
TEST(DescriptorBudgetTest, ConnectionsNeverTakeTheKeptDescriptors) {
  // Starting at the reserve itself, where both shares must be zero, every limit below 3000 is
  // tried.
  for (uint64_t limit = DESCRIPTORS_KEPT; limit < 3000; ++limit) {
    ConnectionLimits limits = size_connection_limits(limit);
    ASSERT_LE(limits.inbound_peers + limits.rest_connections + DESCRIPTORS_KEPT, limit) << limit;
  }
}

TEST(DescriptorBudgetTest, TheLineSaysWhatWasReduced) {
  EXPECT_EQ(connection_limits_line(1024, size_connection_limits(1024)),
            "Descriptor limit 1024: at most 704 inbound peers and 176 REST connections, 144 descriptors kept for files "
            "and outbound peers");
}

}  // namespace
}  // namespace olvek::node
