#pragma once

// The names under which lumend serves on the system bus.

#include <string>

namespace dbus {

// The well-known name lumend owns.
inline const std::string busName = "com.kovanta.lumend";
// The root of the object tree (com.kovanta.Config1 is served here).
inline const std::string rootObjectPath = "/com/kovanta/ChargingManagement1";
// The container of the power boards: the station as a whole (index 0).
inline const std::string powerBoardsObjectPath = rootObjectPath + "/PowerBoards";
// Prefix of every served interface: prefix + "." + suffix.
inline const std::string interfacePrefix = "com.kovanta";

// The object of power board `board` (1..N): powerBoardsObjectPath + "/" + n.
inline std::string powerBoardObjectPath(unsigned board) { return powerBoardsObjectPath + "/" + std::to_string(board); }

}  // namespace dbus
