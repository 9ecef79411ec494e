/*
 * Resolves an object path to one of several configuration stores and forwards a read or a write to
 * it, keeping no state of its own. The path is resolved first for each call: the manager number
 * picks the branch, and for manager 1 the parsed indices pick the level. Reads run on the loop
 * thread and writes on the ordered worker, so a store is reached from two threads.
 */
#include "dbus/Config1.hpp"

#include "dbus/BoardCommands.hpp"
#include "dbus/Constants.hpp"
#include "dbus/PathTargets.hpp"

#include "framework/Logger.hpp"
#include "framework/dbus/Config1.hpp"
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace dbus {

namespace {

using Values = framework::dbus::config1::Values;

// The number after the last "/PowerBoardManager" that digits follow;
// std::invalid_argument when there is none, std::out_of_range when it does
// not fit an int.
int managerNumber(const std::string& path)
{
    static const std::string element = "/PowerBoardManager";
    // Searches backwards, so an earlier match counts only when the later ones have no digits. A
    // match at 0 ends the loop explicitly, because at - 1 would wrap round to npos and find the
    // same match again for ever.
    for (std::size_t at = path.rfind(element); at != std::string::npos;
         at = at == 0 ? std::string::npos : path.rfind(element, at - 1)) {
        // In "/com/kovanta/PowerBoardManager2/PowerBoards/1" the element is found at 12 and is 18
        // long, so the digits run from 30 to 31 and the result is 2.
        const std::size_t first = at + element.size();
        std::size_t end = first;
        while (end < path.size() && path[end] >= '0' && path[end] <= '9')
            ++end;
        if (end > first)
            return std::stoi(path.substr(first, end - first), nullptr, 10);
    }
    throw std::invalid_argument("no manager number");
}

}  // namespace

Config1::Config1(const Dependencies& deps)
    : MethodsOnlyInterface(deps, names::interfacePrefix + ".Config1", framework::dbus::config1::introspection())
{
}

configuring::Configuration& Config1::storeOf(const Glib::ustring& objectPath) const
{
    configuring::Configuration* store = nullptr;
    try {
        const ObjectPathIndices indices = parseObjectPath(objectPath);
        const int manager = managerNumber(objectPath.raw());
        WALLBOX_LOG(LOG_DEBUG, "Method call for PowerBoardManager: %d", manager);
        // Manager 2 has a single store, so the board and connector indices are ignored here.
        if (manager == 2) {
            store = dependencies.powerBoardsConfiguration;
        } else if (manager == 1) {
            WALLBOX_LOG(LOG_DEBUG, "PowerboardId: %d, ConnectorId: %d",
                         indices.hasPowerBoard ? static_cast<int>(indices.powerBoardIndex) : 0,
                         indices.hasConnector ? static_cast<int>(indices.connectorIndex) : 0);
            store = levelEntryOf(indices, dependencies.powerBoardsConfiguration, dependencies.powerBoardConfigurations,
                                 dependencies.connectorConfigurations);
        }
        // Still null for a manager number such as 3, or when the level lookup finds no entry.
        if (!store)
            throw std::logic_error("Could not identify the object via objpath");
    } catch (const std::exception&) {
        // A path without a number, a number too large for int and a missing store all end in the
        // same error, so the caller sees one kind of failure.
        throw unknownObjectError(objectPath);
    }
    return *store;
}

Interface::Execution Config1::executionOf(const Glib::ustring& methodName, const Glib::VariantContainerBase&) const
{
    return methodName == "SetConfiguration" ? Execution::Serial : Execution::OnLoop;
}

Glib::VariantContainerBase Config1::onMethodCall(const Glib::ustring&, const Glib::ustring& objectPath,
                                                 const Glib::ustring& methodName,
                                                 const Glib::VariantContainerBase& parameters)
{
    configuring::Configuration& store = storeOf(objectPath);
    // The store was looked up first, so an unknown path is reported before an unknown method name.
    if (methodName == "SetConfiguration") {
        const auto values = Glib::VariantBase::cast_dynamic<Glib::Variant<Values>>(commands::argument(parameters, 0)).get();
        try {
            // Only the store's own refusal becomes INVALID_ARGS; other exceptions pass through
            // unchanged.
            store.setConfiguration(values);
        } catch (const configuring::InvalidConfiguration& e) {
            throw Gio::DBus::Error(Gio::DBus::Error::INVALID_ARGS, e.what());
        }
        return commands::emptyReply();
    }
    if (methodName == "GetConfiguration") {
        const auto keys =
            Glib::VariantBase::cast_dynamic<Glib::Variant<std::vector<Glib::ustring>>>(commands::argument(parameters, 0)).get();
        const std::vector<std::string> names(keys.begin(), keys.end());
        return framework::dbus::config1::tuple(store.getConfiguration(names));
    }
    throw unknownMethodError(methodName);
}

}  // namespace dbus
