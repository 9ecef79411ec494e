#pragma once

#include <glibmm/ustring.h>

namespace dbus {

// The power board and connector that an object path names, as indices
// (number - 1). An index is meaningful only when its flag is set; the number
// 0 gives the index 4294967295, which no list holds.
struct ObjectPathIndices {
    unsigned powerBoardIndex = 0;
    bool hasPowerBoard = false;
    unsigned connectorIndex = 0;
    bool hasConnector = false;
};

// Searches the path for ".*/PowerBoards/(\d+).*" (the last board element
// counts) and, when that matched, for ".*/Connectors/(\d+)$". A path with a
// connector element but no board element yields neither. Throws
// std::out_of_range when a number does not fit an int.
ObjectPathIndices parseObjectPath(const Glib::ustring& objectPath);

}  // namespace dbus
