/*
 * Builds the tree of D-Bus objects in two steps: every interface object is added once, then
 * interface names are attached to object paths. One Config1 thus answers at both base paths, and
 * one state object per API generation answers for all boards. The server's constructor hands the
 * finished tree and the settings to the framework's base class.
 */
#include "gatewarden/src/dbus/DBusServer.hpp"

#include <memory>

#include "gatewarden/src/authorization/AuthorizationLogic.hpp"
#include "gatewarden/src/dbus/AuthorizationManagement.hpp"
#include "gatewarden/src/dbus/AuthorizationStateInterface.hpp"
#include "gatewarden/src/dbus/Config1.hpp"
#include "gatewarden/src/dbus/Names.hpp"
#include "gatewarden/src/topology/ConnectorId.hpp"
#include "gatewarden/src/topology/ConnectorTopology.hpp"

namespace gatewarden::dbus {
namespace {

framework::dbus::ServerSettings serverSettings() {
  framework::dbus::ServerSettings settings;
  settings.busName = kBusName;
  settings.registeredPriority = 7;
  settings.logRegistering = false;
  return settings;
}

}  // namespace

framework::dbus::ObjectTree buildObjectTree(authorization::AuthorizationLogic& context) {
  framework::dbus::ObjectTree tree;
  tree.add(std::make_unique<Config1>(&context));
  tree.add(std::make_unique<Authorization1Management>(&context));
  tree.add(std::make_unique<Authorization2Management>(&context));
  tree.add(std::make_unique<Authorization1State>(&context));
  tree.add(std::make_unique<Authorization2State>(&context));
  tree.attach(kBasePath1, kConfigInterface);
  tree.attach(kBasePath2, kConfigInterface);
  tree.attach(kBasePath1, kManagementInterface1);
  tree.attach(kBasePath2, kManagementInterface2);
  // The board paths come from the topology's keys as they are when the tree is built: key 2 yields
  // "PowerBoards/2" under each base path, and an empty topology leaves just the two base objects.
  const auto& boards = context.topology().getPowerBoards();
  for (const auto& board : boards) {
    tree.attach(ConnectorId(board.first).toObjectPath(kBasePath1), kStateInterface1);
  }
  for (const auto& board : boards) {
    tree.attach(ConnectorId(board.first).toObjectPath(kBasePath2), kStateInterface2);
  }
  return tree;
}

DBusServer::DBusServer(authorization::AuthorizationLogic& context)
    : framework::dbus::DBusServer(serverSettings(), buildObjectTree(context)) {}

}  // namespace gatewarden::dbus
