/*
 * Resolves object paths to boards and connectors, turning parse and range failures into one
 * outcome for the caller.
 */
#include "dbus/PathTargets.hpp"

namespace dbus {

bool namesBoard(const Glib::ustring& objectPath)
{
    try {
        return parseObjectPath(objectPath).hasPowerBoard;
    } catch (const std::exception&) {
        // Answering false would make a caller fall back to its container object for a bad board
        // number.
        return true;
    }
}

PowerBoardManager::ConnectorStatus& connectorOf(const Dependencies& dependencies, const Glib::ustring& objectPath)
{
    PowerBoardManager::ConnectorStatus* connector = nullptr;
    try {
        const ObjectPathIndices indices = parseObjectPath(objectPath);
        // at() throws for an index beyond either list, which the catch below turns into null.
        if (indices.hasPowerBoard && indices.hasConnector)
            connector = dependencies.connectorStatus.at(indices.powerBoardIndex).at(indices.connectorIndex);
    } catch (const std::exception&) {
        connector = nullptr;
    }
    return existing(connector, objectPath);
}

}  // namespace dbus
