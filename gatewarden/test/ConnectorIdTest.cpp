/*
 * Checks how object paths turn into board and connector numbers and back, and how a uniform
 * topology numbers its boards. Zero stands for an absent part both ways: a board-only path parses
 * to connector 0, and a zero part adds no segment to a built path. Each test creates its own
 * values, so their order does not matter.
 */
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "gatewarden/src/topology/ConnectorId.hpp"
#include "gatewarden/src/topology/ConnectorTopology.hpp"

namespace gatewarden {
namespace {

TEST(ConnectorIdPath, ParsesTheLastBoardOrConnectorForm) {
  // A board followed by a connector wins over a later lone board, so the sixth path gives 1 and 2,
  // not 3, and an oversized later number raises no error. Among lone boards the last counts.
  // Digits end at the first other character: 5x gives 5.
  const struct {
    const char* path;
    std::uint32_t board;
    std::uint32_t connector;
  } cases[] = {
      {"/com/kovanta/Morvend1/PowerBoards/1/Connectors/2", 1, 2},
      {"/com/kovanta/Gatewarden1/PowerBoards/3", 3, 0},
      {"/a/PowerBoards/2/Connectors/3/b", 2, 3},
      {"/a/PowerBoards/5x", 5, 0},
      {"/PowerBoards/1/PowerBoards/2", 2, 0},
      {"/PowerBoards/1/Connectors/2/PowerBoards/3", 1, 2},
      {"/PowerBoards/1/Connectors/2/PowerBoards/99999999999", 1, 2},
      {"/PowerBoards/007/Connectors/01", 7, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const ConnectorId id = ConnectorId::fromObjectPath(c.path);
    EXPECT_EQ(id.powerBoard, c.board);
    EXPECT_EQ(id.connector, c.connector);
  }
}

TEST(ConnectorIdPath, RefusesPathsOfNeitherFormAndTooLargeNumbers) {
  try {
    ConnectorId::fromObjectPath("/com/kovanta/Morvend1/ComBoard");
    ADD_FAILURE();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "Invalid input: /com/kovanta/Morvend1/ComBoard");
  }
  // 2^32 is one more than 32 bits hold; the largest value that fits must still parse.
  EXPECT_THROW(ConnectorId::fromObjectPath("/PowerBoards/4294967296"), std::out_of_range);
  EXPECT_EQ(ConnectorId::fromObjectPath("/PowerBoards/4294967295").powerBoard, 4294967295u);
}

TEST(ConnectorIdPath, BuildsPathsBelowABase) {
  EXPECT_EQ(ConnectorId(0, 0).toObjectPath("/x"), "/x");
  EXPECT_EQ(ConnectorId(0, 5).toObjectPath("/x"), "/x/Connectors/5");
  EXPECT_EQ(ConnectorId(3).toObjectPath("/x"), "/x/PowerBoards/3");
  EXPECT_EQ(ConnectorId(7, 1).toObjectPath("/x"), "/x/PowerBoards/7/Connectors/1");
  // The board is compared first, so the larger connector 2 does not matter here.
  EXPECT_TRUE(ConnectorId(1, 2) < ConnectorId(2, 1));
  EXPECT_TRUE(ConnectorId(1, 1) < ConnectorId(1, 2));
}

TEST(ConnectorTopologyTest, UniformTopologyHoldsEveryBoardWithItsConnectors) {
  const auto topology = createUniformTopology(2, 3);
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
