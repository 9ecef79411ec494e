/*
 * Serves the charging values of a connector as unsigned 32-bit properties, driven by one table.
 * The constructor builds the introspection XML from that table, and a read looks the name up in
 * it, finds the state machine from the object path and calls the row's getter.
 */
#include "dbus/State2Charging.hpp"

#include "dbus/Names.hpp"
#include "framework/Logger.hpp"
#include "framework/dbus/DBusErrors.hpp"
#include "fsm/FsmMap.hpp"

#include <optional>
#include <stdexcept>

namespace morvend::dbus {

namespace {

using Value = std::optional<std::uint32_t>;

struct Property {
    const char* name;
    Value (*get)(const fsm::FsmHandle& handle);  // none: not known now
};

// A new row is both announced and readable without further code. Each getter has to fit 'u', the
// type that introspection() writes for every row and onGetProperty() puts in its reply.
const Property properties[] = {
    {"Status", [](const fsm::FsmHandle& h) -> Value { return h.getStatus(); }},
    {"ChargingSessionStatus", [](const fsm::FsmHandle& h) -> Value { return h.getChargingSessionStatus(); }},
    {"TransactionStatus", [](const fsm::FsmHandle& h) { return h.readTransactionStatus(); }},
    {"TransactionStartTime", [](const fsm::FsmHandle& h) { return h.readTransactionStartTime(); }},
    {"TransactionStopTime", [](const fsm::FsmHandle& h) -> Value { return h.getTransactionStopTime(); }},
};

Glib::ustring introspection()
{
    Glib::ustring body;
    for (const auto& property : properties)
        body += Glib::ustring("<property name='") + property.name + "' type='u' access='read'/>\n";
    return body;
}

}  // namespace

State2Charging::State2Charging(DaemonContext* context) : ContextInterface(context, names::state2Charging, introspection())
{
}

Glib::VariantBase State2Charging::onGetProperty(const Glib::ustring& sender, const Glib::ustring& objectPath,
                                                const Glib::ustring& propertyName)
{
    WALLBOX_LOG(6, "GetProperty on %s from %s OBJ: %s NAME: %s", getName().c_str(), sender.c_str(),
                  objectPath.c_str(), propertyName.c_str());
    const Property* property = nullptr;
    for (const auto& candidate : properties) {
        if (propertyName == candidate.name)
            property = &candidate;
    }
    if (!property)
        throw framework::dbus::makeUnknownPropertyError(propertyName);
    try {
        // Thrown as std::out_of_range to reach the handler below, so the caller gets the same
        // unknown-object error as for a path whose lookup throws that type.
        if (!context()->stateMachines)
            throw std::out_of_range("no state machines");
        const fsm::FsmHandle handle = context()->stateMachines->get(framework::ConnectorId::fromObjectPath(objectPath));
        const Value value = property->get(handle);
        // Tests whether there is a value, not whether it is nonzero: a getter that returns 0 is
        // answered with 0, and only an empty optional becomes the error.
        if (!value)
            throw framework::dbus::PropertyNotKnown(
                propertyName.raw() + " is not known yet: the stored transaction waits for tessard's VehicleSession");
        return Glib::Variant<guint32>::create(*value);
    } catch (const std::out_of_range& e) {
        WALLBOX_LOG(3, "Failed to fetch property data: `%s`", e.what());
        throw framework::dbus::makeUnknownObjectError(objectPath);
    }
}

}  // namespace morvend::dbus
