/*
 * Builds power-board and connector object paths and reads the board number back out of a path.
 */
#include "Paths.hpp"

#include <cctype>

namespace testtools::peerpaths {

unsigned boardOf(const std::string& path)
{
    // As ".*/PowerBoards/(\d+)": the last element that is followed by digits.
    const std::string element = "/PowerBoards/";
    // Searches from right to left until an element has digits: "/PowerBoards/7/PowerBoards/x"
    // passes over the last one and gives 7. A match at position 0 ends the search, since at - 1
    // would wrap around to npos and find the same element again.
    for (auto at = path.rfind(element); at != std::string::npos; at = at == 0 ? std::string::npos : path.rfind(element, at - 1)) {
        std::size_t end = at + element.size();
        unsigned number = 0;
        while (end < path.size() && std::isdigit(static_cast<unsigned char>(path[end])) != 0)
            number = number * 10 + static_cast<unsigned>(path[end++] - '0');
        if (end > at + element.size())
            return number;
    }
    return 0;
}

std::string board(const std::string& base, unsigned board)
{
    return board == 0 ? base + "/PowerBoards" : base + "/PowerBoards/" + std::to_string(board);
}

std::string connector(const std::string& base, unsigned board, unsigned connector)
{
    return base + "/PowerBoards/" + std::to_string(board) + "/Connectors/" + std::to_string(connector);
}

}  // namespace testtools::peerpaths
