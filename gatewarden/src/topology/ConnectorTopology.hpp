#pragma once

#include <cstdint>
#include <memory>

#include "framework/ConnectorTopology.hpp"

namespace gatewarden {

// The daemon framework's topology: the power boards and their connectors,
// read once from tessard at start (ConnectorTopology::createWithin) and never
// changed afterwards; readers on any thread need no lock.
using framework::ConnectorTopology;

// Boards 1..boards, each with connectors 1..connectorsPerBoard, without
// reading D-Bus.
std::unique_ptr<ConnectorTopology> createUniformTopology(std::uint32_t boards, std::uint32_t connectorsPerBoard);

}  // namespace gatewarden
