/*
 * Lists the active issues on request and signals on the bus when issues appear or are cleared. The
 * constructor sets two callbacks on the issue object of each connector; a report passes through
 * the wrapper from makeCallback into emitIssues, which sends it from that connector's object path.
 * Listings take another way: target picks the issue object that fits the level of the requested
 * path. Teardown removes the callbacks before it closes guard_.
 */
#include "dbus/State2Issues.hpp"

#include "dbus/Constants.hpp"
#include "dbus/ExceptionText.hpp"
#include "dbus/PathTargets.hpp"
#include "dbus/SystemBus.hpp"

#include "framework/Logger.hpp"
#include <stdexcept>
#include <tuple>

namespace dbus {

State2Issues::State2Issues(const Dependencies& deps)
    : Interface(deps, names::interfacePrefix + ".State2.Issues",
                "  <method name='GetListing'>\n"
                "    <arg type='a(us)' name='activeIssues' direction='out'/>\n"
                "  </method>\n"
                "  <signal name='ClearedIssues'>\n"
                "    <arg type='u' name='timestamp' direction='out'/>\n"
                "    <arg type='as' name='Issues' direction='out'/>\n"
                "  </signal>\n"
                "  <signal name='NewIssues'>\n"
                "    <arg type='u' name='timestamp' direction='out'/>\n"
                "    <arg type='as' name='Issues' direction='out'/>\n"
                "  </signal>\n")
{
    // Callbacks are set at connector level alone; the objects for the whole manager and for single
    // boards serve GetListing but get no callback here.
    for (const auto& board : dependencies.state2IssuesPerConnector) {
        for (PowerBoardManager::State2Issues* issues : board) {
            if (!issues)
                continue;
            issues->setClearedIssuesCallback(makeCallback("ClearedIssues"));
            issues->setNewIssuesCallback(makeCallback("NewIssues"));
        }
    }
}

State2Issues::~State2Issues()
{
    // The callbacks are taken back first, so that the core drops its copies; closing the guard
    // afterwards waits for calls still running and stops copies already picked up from using this
    // object.
    for (const auto& board : dependencies.state2IssuesPerConnector) {
        for (PowerBoardManager::State2Issues* issues : board) {
            if (!issues)
                continue;
            issues->setClearedIssuesCallback({});
            issues->setNewIssuesCallback({});
        }
    }
    guard_.close();
}

// The signal name is captured by value, so one function serves both kinds of report and the name
// outlives this call.
PowerBoardManager::State2Issues::IssuesCallback State2Issues::makeCallback(const Glib::ustring& signalName) const
{
    return guard_.wrap([this, signalName](std::uint32_t board, std::uint32_t connector, std::uint32_t timestamp,
                                          const std::vector<PowerBoardManager::Issue>& issues) {
        // Catches everything, so a failed signal costs a log line and does not throw into the core
        // that delivered the report.
        try {
            emitIssues(signalName, board, connector, timestamp, issues);
        } catch (...) {
            WALLBOX_LOG(LOG_ERR, "Failed to signal %s: %s", signalName.c_str(), currentExceptionText().c_str());
        }
    });
}

PowerBoardManager::State2Issues* State2Issues::target(const Glib::ustring& objectPath) const
{
    try {
        // Chooses among the three tables by the parsed path: the overall object, one per board or
        // one per connector.
        PowerBoardManager::State2Issues* chosen =
            levelEntryOf(parseObjectPath(objectPath), dependencies.state2Issues, dependencies.state2IssuesPerBoard,
                         dependencies.state2IssuesPerConnector);
        // A null entry joins the failure path of a bad object path. The text of this exception
        // never reaches the caller, because the handler below replaces it.
        if (!chosen)
            throw std::logic_error("Could not identify the object via objpath");
        return chosen;
    } catch (const std::exception&) {
        throw unknownObjectError(objectPath);
    }
}

Glib::VariantContainerBase State2Issues::onMethodCall(const Glib::ustring&, const Glib::ustring& objectPath,
                                                      const Glib::ustring& methodName,
                                                      const Glib::VariantContainerBase&)
{
    // Comes before the name check, so an unknown object is reported ahead of an unknown method.
    PowerBoardManager::State2Issues* issues = target(objectPath);
    if (methodName != "GetListing")
        throw unknownMethodError(methodName);

    // The tuple of a number and a text matches the declared a(us). Without active issues the reply
    // still holds an empty array of that type.
    std::vector<std::tuple<std::uint32_t, Glib::ustring>> listing;
    for (const PowerBoardManager::Issue& issue : issues->getIssues())
        listing.push_back(issue.toTuple());
    return Glib::VariantContainerBase::create_tuple(
        Glib::Variant<std::vector<std::tuple<std::uint32_t, Glib::ustring>>>::create(listing));
}

Glib::VariantBase State2Issues::onGetProperty(Glib::VariantBase&, const Glib::ustring&, const Glib::ustring&,
                                              const Glib::ustring& propertyName)
{
    // The interface declares no properties, so every name is refused, whatever the path.
    throw unknownPropertyError(propertyName);
}

void State2Issues::emitIssues(const Glib::ustring& signalName, std::uint32_t board, std::uint32_t connector,
                              std::uint32_t timestamp, const std::vector<PowerBoardManager::Issue>& issues) const
{
    const Glib::ustring objectPath = names::manager2ObjectPath(board, connector);
    // The signal carries just the ids, in the order reported, without the number that GetListing
    // gives beside them. Issues A and B at timestamp 100 are sent as (100, ['A', 'B']).
    std::vector<Glib::ustring> ids;
    ids.reserve(issues.size());
    for (const PowerBoardManager::Issue& issue : issues)
        ids.push_back(issue.getId());
    // The order must follow the signal declaration in the constructor: first the timestamp, then
    // the ids.
    const auto parameters = Glib::VariantContainerBase::create_tuple(
        {Glib::Variant<std::uint32_t>::create(timestamp), Glib::Variant<std::vector<Glib::ustring>>::create(ids)});
    WALLBOX_LOG(LOG_DEBUG, "signaling %s for object: %s, interface: %s, parameters: %s, ", signalName.c_str(),
                 objectPath.c_str(), getName().c_str(), parameters.print(true).c_str());
    emitOnSystemBus(objectPath, getName(), signalName, parameters);
}

}  // namespace dbus
