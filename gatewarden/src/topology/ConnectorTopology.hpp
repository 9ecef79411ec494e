#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace gatewarden {

// Where the topology is read from at start: tessard's NumberOfPowerBoards
// and NumberOfConnectors (the D-Bus side implements it; each read returns
// its default 1 when it fails).
class TopologySource {
public:
  virtual ~TopologySource() = default;
  virtual std::uint32_t getNumberOfPowerBoards() = 0;
  virtual std::uint32_t getNumberOfConnectors(std::uint32_t powerBoard) = 0;
};

// The power boards and their connectors, read once at start and never
// changed afterwards; readers on any thread need no lock.
class ConnectorTopology {
public:
  // One entry per board: (board number, connector numbers), in board order.
  using Entry = std::pair<std::uint32_t, std::vector<std::uint32_t>>;

  explicit ConnectorTopology(std::vector<Entry> entries = {});

  // Boards 1..N from `source`, board n with connectors 1..M(n).
  static std::unique_ptr<ConnectorTopology> create(TopologySource& source);
  // Boards 1..boards, each with connectors 1..connectorsPerBoard.
  static std::unique_ptr<ConnectorTopology> createUniform(std::uint32_t boards, std::uint32_t connectorsPerBoard);

  const std::vector<Entry>& getPowerBoards() const { return entries_; }
  std::size_t getNumberOfPowerBoards() const { return entries_.size(); }
  // The connectors of a board; std::out_of_range "No connector configuration
  // for PB " + board when the topology lacks it.
  const std::vector<std::uint32_t>& getConnectors(std::uint32_t powerBoard) const;
  std::size_t getNumberOfConnectors(std::uint32_t powerBoard) const;

private:
  std::vector<Entry> entries_;
};

}  // namespace gatewarden
