#pragma once

#include <string>

namespace testtools::peerpaths {

// The power-board number of an object path: the digits after the last
// "/PowerBoards/"; 0 for a path without one (a container object).
unsigned boardOf(const std::string& path);

// `base` + "/PowerBoards" for board 0, else + "/PowerBoards/<board>".
std::string board(const std::string& base, unsigned board);

// `base` + "/PowerBoards/<board>/Connectors/<connector>".
std::string connector(const std::string& base, unsigned board, unsigned connector);

}  // namespace testtools::peerpaths
