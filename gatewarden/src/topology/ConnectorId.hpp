#pragma once

#include "framework/ConnectorId.hpp"

namespace gatewarden {

// The daemon framework's power-board and connector address: (board,
// connector), 0 meaning none; "/PowerBoards/<n>/Connectors/<m>" below a base
// path. gatewarden's authorisation state is per board (connector 0).
using framework::ConnectorId;

}  // namespace gatewarden
