/*
 * Builds a topology from two counts alone, numbering boards and connectors from 1 because 0 means
 * none in a ConnectorId.
 */
#include "gatewarden/src/topology/ConnectorTopology.hpp"

#include <numeric>
#include <vector>

namespace gatewarden {

std::unique_ptr<ConnectorTopology> createUniformTopology(std::uint32_t boards, std::uint32_t connectorsPerBoard) {
  ConnectorTopology::PowerBoards entries;
  for (std::uint32_t board = 1; board <= boards; ++board) {
    std::vector<std::uint32_t> connectors(connectorsPerBoard);
    // With connectorsPerBoard 3 this gives 1, 2, 3; with 0 the board has an empty list.
    std::iota(connectors.begin(), connectors.end(), 1u);
    entries.emplace_back(board, std::move(connectors));
  }
  return std::make_unique<ConnectorTopology>(std::move(entries));
}

}  // namespace gatewarden
