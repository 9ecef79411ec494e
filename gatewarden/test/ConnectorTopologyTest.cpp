/*
 * Checks that a uniform topology numbers boards and connectors from 1, accepts zero boards, and
 * throws for a board it does not hold.
 */
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "gatewarden/src/topology/ConnectorTopology.hpp"

namespace gatewarden {
namespace {

TEST(ConnectorTopologyTest, UniformTopologyHoldsEveryBoardWithItsConnectors) {
  const auto topology = createUniformTopology(2, 3);
  // A wrong size must end the test here, because the next line reads index 1.
  ASSERT_EQ(topology->getPowerBoards().size(), 2u);
  EXPECT_EQ(topology->getPowerBoards()[1].first, 2u);
  EXPECT_EQ(topology->getConnectors(1), (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(topology->getNumberOfConnectors(2), 3u);
  EXPECT_TRUE(createUniformTopology(0, 2)->getPowerBoards().empty());
  try {
    topology->getConnectors(0);
    ADD_FAILURE();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "No connector configuration for PB 0");
  }
}

}  // namespace
}  // namespace gatewarden
