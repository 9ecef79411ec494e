/*
 * Builds the tree of D-Bus objects in steps that feed one another: the connector counts give a
 * layout of paths with class keys, one handler is created per class key, the two are joined into a
 * table from path to handlers, and that table is rendered as introspection XML. A handler is
 * shared by every path whose entry lists its key, so it cannot hold the board or connector of one
 * path as its own. The table borrows its handlers from the interface map, which must therefore
 * outlive it.
 */
#include "dbus/ObjectTree.hpp"

#include "dbus/Config1.hpp"
#include "dbus/Constants.hpp"
#include "dbus/Info1Board.hpp"
#include "dbus/Info1BoardPowerBoard.hpp"
#include "dbus/Info1ManagerPowerBoard.hpp"
#include "dbus/OcppInterface.hpp"
#include "dbus/PowerBoardManager1Connector.hpp"
#include "dbus/PowerBoardManager1Control.hpp"
#include "dbus/PowerBoardManager1PowerBoard.hpp"
#include "dbus/PowerBoardManager2.hpp"
#include "dbus/PowerBoardManager2Connector.hpp"
#include "dbus/PowerBoardManager2PowerBoard.hpp"
#include "dbus/RebootInterface.hpp"
#include "dbus/State2Issues.hpp"

#include "framework/Logger.hpp"

namespace dbus {

// Element i of `connectorsPerBoard` is the connector count of board i + 1. For {2, 1} the result
// has 17 entries: 3 fixed and 4 + 3 board entries under manager1, then 2 fixed and 3 + 2 under
// manager2. An empty list leaves just the 5 fixed ones, and a board with 0 connectors still gets
// its own entries.
std::vector<ObjectLayoutEntry> objectLayout(const std::vector<unsigned>& connectorsPerBoard)
{
    const std::string manager1 = names::manager1Path;
    const std::string manager2 = names::manager2Path;
    const std::string boards = names::boardsElement;
    const std::string connectors = names::connectorsElement;

    std::vector<ObjectLayoutEntry> layout;
    layout.push_back({names::chargingPath, {keys::OcppInterface, keys::RebootInterface}});
    layout.push_back({manager1, {keys::Config1}});
    layout.push_back({manager1 + boards, {keys::PowerBoardManager1Control, keys::Config1}});
    // Path numbers start at 1 and the vector at 0, hence the `n - 1` below; parseObjectPath takes
    // the same 1 off again when it turns a path into indices.
    for (unsigned n = 1; n <= connectorsPerBoard.size(); ++n) {
        const std::string board = manager1 + boards + "/" + std::to_string(n);
        layout.push_back({board, {keys::PowerBoardManager1PowerBoard, keys::Info1Board, keys::Info1BoardPowerBoard,
                                  keys::PowerBoardManager1Control, keys::Config1}});
        // Exists in the manager1 tree only; the manager2 loop below has no counterpart.
        layout.push_back({board + std::string(names::hmiElement), {keys::Info1Board}});
        for (unsigned m = 1; m <= connectorsPerBoard[n - 1]; ++m)
            layout.push_back({board + connectors + "/" + std::to_string(m), {keys::PowerBoardManager1Connector, keys::Config1}});
    }
    layout.push_back({manager2, {keys::Config1, keys::PowerBoardManager2, keys::Info1ManagerPowerBoard}});
    layout.push_back({manager2 + boards, {keys::PowerBoardManager2PowerBoard, keys::Config1, keys::State2Issues}});
    for (unsigned n = 1; n <= connectorsPerBoard.size(); ++n) {
        const std::string board = manager2 + boards + "/" + std::to_string(n);
        layout.push_back({board, {keys::PowerBoardManager2PowerBoard, keys::Info1Board, keys::Info1BoardPowerBoard, keys::State2Issues}});
        for (unsigned m = 1; m <= connectorsPerBoard[n - 1]; ++m)
            layout.push_back({board + connectors + "/" + std::to_string(m), {keys::PowerBoardManager2Connector, keys::State2Issues}});
    }
    return layout;
}

// Each key that objectLayout uses needs its handler here: buildObjectTable passes over a key it
// cannot find without reporting it.
InterfaceMap createInterfaces(const Dependencies& dependencies)
{
    // In class-key order.
    InterfaceMap interfaces;
    interfaces[keys::OcppInterface] = std::make_unique<OcppInterface>(dependencies);
    interfaces[keys::RebootInterface] = std::make_unique<RebootInterface>(dependencies);
    interfaces[keys::PowerBoardManager1Connector] = std::make_unique<PowerBoardManager1Connector>(dependencies);
    interfaces[keys::PowerBoardManager1PowerBoard] = std::make_unique<PowerBoardManager1PowerBoard>(dependencies);
    interfaces[keys::PowerBoardManager2] = std::make_unique<PowerBoardManager2>(dependencies);
    interfaces[keys::PowerBoardManager2Connector] = std::make_unique<PowerBoardManager2Connector>(dependencies);
    interfaces[keys::PowerBoardManager2PowerBoard] = std::make_unique<PowerBoardManager2PowerBoard>(dependencies);
    interfaces[keys::Info1Board] = std::make_unique<Info1Board>(dependencies);
    interfaces[keys::Info1BoardPowerBoard] = std::make_unique<Info1BoardPowerBoard>(dependencies);
    interfaces[keys::Info1ManagerPowerBoard] = std::make_unique<Info1ManagerPowerBoard>(dependencies);
    interfaces[keys::PowerBoardManager1Control] = std::make_unique<PowerBoardManager1Control>(dependencies);
    interfaces[keys::Config1] = std::make_unique<Config1>(dependencies);
    interfaces[keys::State2Issues] = std::make_unique<State2Issues>(dependencies);
    return interfaces;
}

// Handlers keep the order of the entry's class keys, which is also their order in the XML. If a
// path occurs twice in the layout, the later entry replaces the earlier one.
ObjectTable buildObjectTable(const std::vector<ObjectLayoutEntry>& layout, const InterfaceMap& interfaces)
{
    ObjectTable objects;
    for (const ObjectLayoutEntry& entry : layout) {
        std::vector<Interface*> attached;
        for (const std::string& key : entry.classKeys) {
            auto found = interfaces.find(key);
            if (found != interfaces.end() && found->second)
                attached.push_back(found->second.get());
        }
        // Assigned only when something is attached, so that a path without handlers gets no entry
        // and hence no empty node in the XML.
        if (!attached.empty())
            objects[entry.path] = std::move(attached);
    }
    return objects;
}

// The result is flat: each object is a direct child of the root node and carries its whole path as
// its name, however deep that path is.
Glib::ustring buildIntrospectionXml(const ObjectTable& objects)
{
    Glib::ustring xml = "<node>\n";
    WALLBOX_LOG(LOG_DEBUG, "<node>");
    for (const auto& [path, attached] : objects) {
        Glib::ustring node = " <node name='" + path + "'>\n";
        for (const Interface* interface : attached)
            node += interface->getXml();
        node += " </node>\n";
        // Passed as an argument and not as the format, so a percent sign in the XML is logged as
        // it stands.
        WALLBOX_LOG(LOG_DEBUG, "%s", node.c_str());
        xml += node;
    }
    xml += "</node>\n";
    WALLBOX_LOG(LOG_DEBUG, "</node>");
    return xml;
}

}  // namespace dbus
