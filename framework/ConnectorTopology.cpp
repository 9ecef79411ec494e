#include "framework/ConnectorTopology.hpp"

#include "framework/ConnectorId.hpp"
#include "framework/Logger.hpp"

#include <stdexcept>

namespace framework {

namespace {

const char* const managerPath = "/com/kovanta/PowerBoardManager2";

std::uint32_t capped(std::uint32_t count, const std::string& what)
{
    if (count <= ConnectorTopology::maxCount)
        return count;
    WALLBOX_LOG(3, "tessard reports %u %s, using %u", count, what.c_str(), ConnectorTopology::maxCount);
    return ConnectorTopology::maxCount;
}

}  // namespace

std::unique_ptr<ConnectorTopology> ConnectorTopology::create(const dbus::ProxySettings& settings)
{
    dbus::Proxy tessard("com.kovanta.tessard", settings);
    PowerBoards boards;
    const std::uint32_t boardCount = capped(
        tessard.getPropertyOrDefault<guint32>("NumberOfPowerBoards", managerPath, "com.kovanta.Info1.Manager.PowerBoard", 1),
        "power boards");
    for (std::uint32_t board = 1; board <= boardCount; ++board) {
        const std::uint32_t connectorCount =
            capped(tessard.getPropertyOrDefault<guint32>("NumberOfConnectors", ConnectorId(board).toObjectPath(managerPath),
                                                         "com.kovanta.Info1.Board.PowerBoard", 1),
                   "connectors for PB " + std::to_string(board));
        std::vector<std::uint32_t> connectors;
        for (std::uint32_t connector = 1; connector <= connectorCount; ++connector)
            connectors.push_back(connector);
        boards.emplace_back(board, std::move(connectors));
    }
    return std::make_unique<ConnectorTopology>(std::move(boards));
}

const std::vector<std::uint32_t>& ConnectorTopology::getConnectors(std::uint32_t powerBoard) const
{
    for (const auto& [board, connectors] : powerBoards_) {
        if (board == powerBoard)
            return connectors;
    }
    throw std::out_of_range("No connector configuration for PB " + std::to_string(powerBoard));
}

}  // namespace framework
