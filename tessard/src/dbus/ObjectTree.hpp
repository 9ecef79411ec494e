#pragma once

#include "dbus/Interface.hpp"
#include "interfaces/Dependencies.hpp"

#include <glibmm/ustring.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

// What tessard publishes: the interface objects, the object paths with the
// interfaces attached to each, and the introspection document from which the
// objects are registered.
namespace dbus {

// Class keys of the interface objects, in the order in which they are made.
namespace keys {
inline const std::string OcppInterface = "OcppInterface";
inline const std::string RebootInterface = "RebootInterface";
inline const std::string PowerBoardManager1Connector = "PowerBoardManager1Connector";
inline const std::string PowerBoardManager1PowerBoard = "PowerBoardManager1PowerBoard";
inline const std::string PowerBoardManager2 = "PowerBoardManager2";
inline const std::string PowerBoardManager2Connector = "PowerBoardManager2Connector";
inline const std::string PowerBoardManager2PowerBoard = "PowerBoardManager2PowerBoard";
inline const std::string Info1Board = "Info1Board";
inline const std::string Info1BoardPowerBoard = "Info1BoardPowerBoard";
inline const std::string Info1ManagerPowerBoard = "Info1ManagerPowerBoard";
inline const std::string PowerBoardManager1Control = "PowerBoardManager1Control";
inline const std::string Config1 = "Config1";
inline const std::string State2Issues = "State2Issues";
}  // namespace keys

// One object of every served interface class, by class key.
using InterfaceMap = std::map<std::string, std::unique_ptr<Interface>>;
// Object path to its interfaces in attach order (byte-wise path order).
using ObjectTable = std::map<std::string, std::vector<Interface*>>;

// One object path and the class keys of its interfaces, in attach order.
struct ObjectLayoutEntry {
    std::string path;
    std::vector<std::string> classKeys;
};

// The object tree for the given topology (one entry per power board, its
// number of connectors; boards and connectors numbered from 1), in the order
// the paths are added: the charging object, manager 1 and its boards, /Hmi
// and connectors, then manager 2 and its boards and connectors.
std::vector<ObjectLayoutEntry> objectLayout(const std::vector<unsigned>& connectorsPerBoard);

// Creates the interface objects, in class-key order, from the dependencies.
// Interfaces register their callbacks with the core here.
InterfaceMap createInterfaces(const Dependencies& dependencies);

// Attaches the interface objects to the paths of `layout`. A class key
// without an object in `interfaces` is left out, and so is a path left
// without any interface (it could not be registered).
ObjectTable buildObjectTable(const std::vector<ObjectLayoutEntry>& layout, const InterfaceMap& interfaces);

// "<node>\n", then per path " <node name='<path>'>\n", the xml of its
// interfaces and " </node>\n", then "</node>\n". Logs each part at debug
// priority.
Glib::ustring buildIntrospectionXml(const ObjectTable& objects);

}  // namespace dbus
