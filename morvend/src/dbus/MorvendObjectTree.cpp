/*
 * Builds the tree of D-Bus objects that the daemon serves. The interface objects are handed to the
 * tree first, then their names are attached to the paths of the root, the ComBoard, and the boards
 * and connectors of the topology. One interface object thus serves many paths.
 */
#include "dbus/MorvendObjectTree.hpp"

#include "dbus/Config1.hpp"
#include "dbus/Names.hpp"
#include "dbus/State2Box.hpp"
#include "dbus/State2Charging.hpp"
#include "framework/ConnectorId.hpp"
#include "framework/ConnectorTopology.hpp"

namespace morvend::dbus {

framework::dbus::ObjectTree buildObjectTree(DaemonContext* context, IssueInterfaces issues)
{
    framework::dbus::ObjectTree tree;
    tree.add(std::make_unique<Config1>(context));
    tree.add(std::make_unique<State2Box>(context));
    tree.add(std::make_unique<State2Charging>(context));
    // Noted before the moves below: a moved-from unique_ptr is null, so testing the pointers
    // afterwards would leave both interfaces unattached.
    const bool issuesBox = issues.box != nullptr;
    const bool extension = issues.extension != nullptr;
    if (issuesBox)
        tree.add(std::move(issues.box));
    if (extension)
        tree.add(std::move(issues.extension));

    // Only the interfaces that are present; the tree keeps attach order.
    auto attach = [&](const std::string& path, std::initializer_list<std::pair<const char*, bool>> interfaces) {
        for (const auto& [name, present] : interfaces) {
            if (present)
                tree.attach(path, name);
        }
    };
    attach(names::rootPath, {{names::config1, true},
                             {names::state2Box, true},
                             {names::state2IssuesBox, issuesBox},
                             {names::state2IssuesExtension, extension}});
    attach(names::comBoardPath, {{names::state2IssuesExtension, extension}});
    // With board 1 holding connectors 1 and 2, this attaches one board path and two connector
    // paths; without the extension the board path gets no attach call and the connectors carry
    // State2.Charging alone.
    for (const auto& [board, connectors] : context->topology->getPowerBoards()) {
        attach(framework::ConnectorId(board).toObjectPath(names::rootPath), {{names::state2IssuesExtension, extension}});
        for (std::uint32_t connector : connectors)
            attach(framework::ConnectorId(board, connector).toObjectPath(names::rootPath),
                   {{names::state2Charging, true}, {names::state2IssuesExtension, extension}});
    }
    return tree;
}

framework::dbus::ServerSettings morvendServerSettings()
{
    return framework::dbus::ServerSettings{names::busName, 6, true};
}

}  // namespace morvend::dbus
