#include "dbus/ObjectPath.hpp"

#include "dbus/Constants.hpp"

#include <cctype>
#include <string>

namespace dbus {

namespace {

bool isDigit(char c)
{
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

// The index (number - 1, unsigned wrap for 0) of a decimal text; throws
// std::out_of_range when the number does not fit an int.
unsigned indexOf(const std::string& digits)
{
    return static_cast<unsigned>(std::stoi(digits, nullptr, 10)) - 1u;
}

}  // namespace

ObjectPathIndices parseObjectPath(const Glib::ustring& objectPath)
{
    static const std::string boardElement = "/PowerBoards/";
    static const std::string connectorElement = "/Connectors/";
    const std::string& path = objectPath.raw();
    ObjectPathIndices indices;

    // The last board element followed by at least one digit, and all its digits.
    for (std::size_t at = path.rfind(boardElement); at != std::string::npos;
         at = at == 0 ? std::string::npos : path.rfind(boardElement, at - 1)) {
        const std::size_t first = at + boardElement.size();
        std::size_t end = first;
        while (end < path.size() && isDigit(path[end]))
            ++end;
        if (end == first)
            continue;
        indices.powerBoardIndex = indexOf(path.substr(first, end - first));
        indices.hasPowerBoard = true;
        break;
    }
    if (!indices.hasPowerBoard)
        return indices;

    // The path ends in the connector element and digits.
    std::size_t first = path.size();
    while (first > 0 && isDigit(path[first - 1]))
        --first;
    if (first < path.size() && first >= connectorElement.size() &&
        path.compare(first - connectorElement.size(), connectorElement.size(), connectorElement) == 0) {
        indices.connectorIndex = indexOf(path.substr(first));
        indices.hasConnector = true;
    }
    return indices;
}

Glib::ustring names::manager2ObjectPath(unsigned board, unsigned connector)
{
    Glib::ustring path = manager2Path + boardsElement + "/" + std::to_string(board);
    if (connector != 0)
        path += connectorsElement + "/" + std::to_string(connector);
    return path;
}

}  // namespace dbus
