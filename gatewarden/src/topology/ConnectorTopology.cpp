#include "gatewarden/src/topology/ConnectorTopology.hpp"

#include <numeric>
#include <stdexcept>
#include <string>

namespace gatewarden {
namespace {

std::vector<std::uint32_t> numbersUpTo(std::uint32_t count) {
  std::vector<std::uint32_t> numbers(count);
  std::iota(numbers.begin(), numbers.end(), 1u);
  return numbers;
}

}  // namespace

ConnectorTopology::ConnectorTopology(std::vector<Entry> entries) : entries_(std::move(entries)) {}

std::unique_ptr<ConnectorTopology> ConnectorTopology::create(TopologySource& source) {
  std::vector<Entry> entries;
  const std::uint32_t boards = source.getNumberOfPowerBoards();
  for (std::uint32_t board = 1; board <= boards; ++board) {
    entries.emplace_back(board, numbersUpTo(source.getNumberOfConnectors(board)));
  }
  return std::make_unique<ConnectorTopology>(std::move(entries));
}

std::unique_ptr<ConnectorTopology> ConnectorTopology::createUniform(std::uint32_t boards,
                                                                     std::uint32_t connectorsPerBoard) {
  std::vector<Entry> entries;
  for (std::uint32_t board = 1; board <= boards; ++board) {
    entries.emplace_back(board, numbersUpTo(connectorsPerBoard));
  }
  return std::make_unique<ConnectorTopology>(std::move(entries));
}

const std::vector<std::uint32_t>& ConnectorTopology::getConnectors(std::uint32_t powerBoard) const {
  for (const auto& [board, connectors] : entries_) {
    if (board == powerBoard) {
      return connectors;
    }
  }
  throw std::out_of_range("No connector configuration for PB " + std::to_string(powerBoard));
}

std::size_t ConnectorTopology::getNumberOfConnectors(std::uint32_t powerBoard) const {
  return getConnectors(powerBoard).size();
}

}  // namespace gatewarden
