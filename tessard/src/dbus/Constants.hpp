#pragma once

#include <glibmm/ustring.h>

// Names and object paths of tessard on D-Bus.
namespace dbus::names {

inline const Glib::ustring busName = "com.kovanta.tessard";
inline const Glib::ustring interfacePrefix = "com.kovanta";

inline const Glib::ustring chargingPath = "/com/kovanta/charging";
inline const Glib::ustring manager1Path = "/com/kovanta/PowerBoardManager1";
inline const Glib::ustring manager2Path = "/com/kovanta/PowerBoardManager2";
inline const Glib::ustring boardsElement = "/PowerBoards";
inline const Glib::ustring connectorsElement = "/Connectors";
inline const Glib::ustring hmiElement = "/Hmi";

// manager 2 + "/PowerBoards/<board>" and, when connector is not 0,
// + "/Connectors/<connector>"; numbers in decimal, counted from 1.
Glib::ustring manager2ObjectPath(unsigned board, unsigned connector);

}  // namespace dbus::names
