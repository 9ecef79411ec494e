#include "dbus/State2Charging.hpp"

#include "dbus/Names.hpp"
#include "framework/Logger.hpp"
#include "framework/dbus/DBusErrors.hpp"
#include "fsm/FsmMap.hpp"

#include <stdexcept>

namespace morvend::dbus {

namespace {

using Getter = std::uint32_t (fsm::FsmHandle::*)() const;

struct Property {
    const char* name;
    Getter get;
};

const Property properties[] = {
    {"Status", &fsm::FsmHandle::getStatus},
    {"ChargingSessionStatus", &fsm::FsmHandle::getChargingSessionStatus},
    {"TransactionStatus", &fsm::FsmHandle::getTransactionStatus},
    {"TransactionStartTime", &fsm::FsmHandle::getTransactionStartTime},
    {"TransactionStopTime", &fsm::FsmHandle::getTransactionStopTime},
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
        if (!context()->stateMachines)
            throw std::out_of_range("no state machines");
        const fsm::FsmHandle handle = context()->stateMachines->get(framework::ConnectorId::fromObjectPath(objectPath));
        return Glib::Variant<guint32>::create((handle.*(property->get))());
    } catch (const std::out_of_range& e) {
        WALLBOX_LOG(3, "Failed to fetch property data: `%s`", e.what());
        throw framework::dbus::makeUnknownObjectError(objectPath);
    }
}

}  // namespace morvend::dbus
