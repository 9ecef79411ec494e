#pragma once

#include "DaemonContext.hpp"
#include "framework/dbus/DBusServer.hpp"
#include "framework/dbus/ObjectTree.hpp"

#include <memory>

namespace morvend::dbus {

// The issue interfaces of the tree, made by their owner:
// com.kovanta.State2.Issues.Box (root only) and
// com.kovanta.State2.Issues.Extension (every object). Either may be absent;
// without the extension the ComBoard and board objects carry nothing and are
// left out.
struct IssueInterfaces {
    std::unique_ptr<framework::dbus::Interface> box;
    std::unique_ptr<framework::dbus::Interface> extension;
};

// morvend's objects for the topology of context->topology:
//
//   /com/kovanta/Morvend1                       Config1, State2.Box,
//                                               State2.Issues.Box, State2.Issues.Extension
//   /com/kovanta/Morvend1/ComBoard              State2.Issues.Extension
//   /com/kovanta/Morvend1/PowerBoards/<n>       State2.Issues.Extension
//   .../PowerBoards/<n>/Connectors/<m>          State2.Charging, State2.Issues.Extension
//
// `context` must outlive the server that serves the tree.
framework::dbus::ObjectTree buildObjectTree(DaemonContext* context, IssueInterfaces issues = {});

// com.kovanta.morvend, registrations logged at priority 6 and announced at 7.
framework::dbus::ServerSettings morvendServerSettings();

}  // namespace morvend::dbus
