#pragma once

#include "dbus/Interface.hpp"
#include "dbus/ObjectPath.hpp"
#include "interfaces/Dependencies.hpp"

#include <exception>
#include <vector>

// The core object that the object path of a call names. Each throws
// Interface::unknownObjectError for the path when the path names none: no
// board (or connector) element, a number beyond the dependencies' lists, a
// null entry, or a number that does not fit an int.
namespace dbus {

// Whether the path names a board (a container path names none); a board
// number that does not fit an int counts as named (boardEntryOf refuses it).
bool namesBoard(const Glib::ustring& objectPath);

// The connector of ".../PowerBoards/<n>/Connectors/<m>" in the connector table.
PowerBoardManager::ConnectorStatus& connectorOf(const Dependencies& dependencies, const Glib::ustring& objectPath);

// The entry of a per-board list for ".../PowerBoards/<n>...".
template <typename T>
T& boardEntryOf(const std::vector<T*>& perBoard, const Glib::ustring& objectPath)
{
    T* entry = nullptr;
    try {
        const ObjectPathIndices indices = parseObjectPath(objectPath);
        if (indices.hasPowerBoard && indices.powerBoardIndex < perBoard.size())
            entry = perBoard[indices.powerBoardIndex];
    } catch (const std::exception&) {
        entry = nullptr;
    }
    if (!entry)
        throw Interface::unknownObjectError(objectPath);
    return *entry;
}

// The entry of a table with a system, a per-board and a per-connector level
// for a parsed path: `system` without a board element, the connector's
// entry with a connector element, else the board's entry; null when the
// table holds null there. std::out_of_range for a board or connector beyond
// the lists.
template <typename T>
T* levelEntryOf(const ObjectPathIndices& indices, T* system, const std::vector<T*>& perBoard,
                const std::vector<std::vector<T*>>& perConnector)
{
    if (!indices.hasPowerBoard)
        return system;
    if (indices.hasConnector)
        return perConnector.at(indices.powerBoardIndex).at(indices.connectorIndex);
    return perBoard.at(indices.powerBoardIndex);
}

// `target` itself; a null one is unknownObjectError for the path.
template <typename T>
T& existing(T* target, const Glib::ustring& objectPath)
{
    if (!target)
        throw Interface::unknownObjectError(objectPath);
    return *target;
}

}  // namespace dbus
