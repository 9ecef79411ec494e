#pragma once

#include <cstdint>
#include <string>

namespace framework {

// A power board, or one connector of a power board, both counted from 1;
// 0 means none in either field. In D-Bus object paths below a base path:
// base + "/PowerBoards/<n>" and base + "/PowerBoards/<n>/Connectors/<m>".
struct ConnectorId {
    explicit ConnectorId(std::uint32_t board) : powerBoard(board) {}
    ConnectorId(std::uint32_t board, std::uint32_t connectorNumber) : powerBoard(board), connector(connectorNumber) {}

    std::uint32_t powerBoard = 0;
    std::uint32_t connector = 0;

    // By power board, then connector.
    bool operator<(const ConnectorId& other) const
    {
        return powerBoard != other.powerBoard ? powerBoard < other.powerBoard : connector < other.connector;
    }
    bool operator==(const ConnectorId& other) const
    {
        return powerBoard == other.powerBoard && connector == other.connector;
    }
    bool operator!=(const ConnectorId& other) const { return !(*this == other); }

    // base, then "/PowerBoards/<n>" when the board is not 0, then
    // "/Connectors/<m>" when the connector is not 0 (independently).
    std::string toObjectPath(const std::string& base) const;

    // The ConnectorId that a path names. The last "/PowerBoards/<digits>
    // /Connectors/<digits>" in the path wins, otherwise the last
    // "/PowerBoards/<digits>" (connector 0); characters may follow the
    // digits, and leading zeros are allowed. Throws std::out_of_range
    // "Invalid input: <path>" for a path of neither form and for a number
    // above 4294967295.
    static ConnectorId fromObjectPath(const std::string& path);
};

}  // namespace framework
