#include "framework/ConnectorId.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace framework {

namespace {

constexpr const char* boardElement = "/PowerBoards/";
constexpr const char* connectorElement = "/Connectors/";

// Length of the run of decimal digits at `pos` (0 when there is none).
size_t digitsAt(const std::string& text, size_t pos)
{
    size_t end = pos;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9')
        ++end;
    return end - pos;
}

// Reads a run of digits as an unsigned 32-bit number; a larger value is
// rejected like a path of the wrong form.
std::uint32_t number(const std::string& path, size_t pos, size_t length)
{
    std::uint64_t value = 0;
    for (size_t i = pos; i < pos + length; ++i) {
        value = value * 10 + static_cast<std::uint64_t>(path[i] - '0');
        if (value > 0xFFFFFFFFu)
            throw std::out_of_range("Invalid input: " + path);
    }
    return static_cast<std::uint32_t>(value);
}

// Start positions of "/PowerBoards/" in the path, the last first.
std::vector<size_t> boardPositions(const std::string& path)
{
    std::vector<size_t> positions;
    for (size_t at = path.find(boardElement); at != std::string::npos; at = path.find(boardElement, at + 1))
        positions.push_back(at);
    std::reverse(positions.begin(), positions.end());
    return positions;
}

}  // namespace

std::string ConnectorId::toObjectPath(const std::string& base) const
{
    std::string path = base;
    if (powerBoard != 0)
        path += boardElement + std::to_string(powerBoard);
    if (connector != 0)
        path += connectorElement + std::to_string(connector);
    return path;
}

// Same result as searching with the ECMAScript expressions
// ".*/PowerBoards/(\d+)/Connectors/(\d+)" and then ".*/PowerBoards/(\d+)":
// the greedy ".*" selects the last occurrence that fits. Scanning by hand
// keeps the cost linear and the stack flat for paths of any length.
ConnectorId ConnectorId::fromObjectPath(const std::string& path)
{
    const std::string board(boardElement);
    const std::string connectorText(connectorElement);
    const std::vector<size_t> positions = boardPositions(path);
    for (size_t at : positions) {
        size_t boardDigits = at + board.size();
        size_t boardLength = digitsAt(path, boardDigits);
        if (boardLength == 0)
            continue;
        size_t afterBoard = boardDigits + boardLength;
        if (path.compare(afterBoard, connectorText.size(), connectorText) != 0)
            continue;
        size_t connectorDigits = afterBoard + connectorText.size();
        size_t connectorLength = digitsAt(path, connectorDigits);
        if (connectorLength == 0)
            continue;
        return ConnectorId(number(path, boardDigits, boardLength), number(path, connectorDigits, connectorLength));
    }
    for (size_t at : positions) {
        size_t boardDigits = at + board.size();
        size_t boardLength = digitsAt(path, boardDigits);
        if (boardLength != 0)
            return ConnectorId(number(path, boardDigits, boardLength));
    }
    throw std::out_of_range("Invalid input: " + path);
}

}  // namespace framework
