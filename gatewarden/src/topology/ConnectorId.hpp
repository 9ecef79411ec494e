#pragma once

#include <cstdint>
#include <string>

namespace gatewarden {

// A power board (connector 0) or one connector of a power board, both counted
// from 1; 0 means none. In object paths: base + "/PowerBoards/<n>" +
// "/Connectors/<m>".
struct ConnectorId {
  explicit ConnectorId(std::uint32_t board, std::uint32_t connectorNumber = 0)
      : powerBoard(board), connector(connectorNumber) {}

  // base, then "/PowerBoards/" + powerBoard when it is not 0, then
  // "/Connectors/" + connector when it is not 0.
  std::string toObjectPath(const std::string& base) const;

  // The id that a path names: the last "/PowerBoards/<digits>/Connectors/<digits>"
  // in it, else the last "/PowerBoards/<digits>" (connector 0). Throws
  // std::out_of_range "Invalid input: " + path for neither, and for a number
  // above 4294967295.
  static ConnectorId fromObjectPath(const std::string& path);

  std::uint32_t powerBoard;
  std::uint32_t connector;
};

// By power board, then connector.
bool operator<(const ConnectorId& a, const ConnectorId& b);
bool operator==(const ConnectorId& a, const ConnectorId& b);

}  // namespace gatewarden
