#include "dbus/SystemdProxy.hpp"

#include "framework/Logger.hpp"

namespace morvend::dbus {

namespace {

const char* const managerPath = "/org/freedesktop/systemd1";
const char* const managerInterface = "org.freedesktop.systemd1.Manager";

}  // namespace

SystemdProxy::SystemdProxy() : framework::dbus::Proxy(serviceName) {}

Glib::VariantContainerBase SystemdProxy::callManager(const char* method, const Glib::VariantContainerBase& parameters,
                                                     int failurePriority) const
{
    if (!connection()) {
        WALLBOX_LOG(failurePriority, "Failed to get Proxy for OBJ: '%s' IF: '%s'", managerPath, managerInterface);
        return {};
    }
    try {
        return connection()->call_sync(managerPath, managerInterface, method, parameters, getServiceName());
    } catch (const Glib::Error& e) {
        WALLBOX_LOG(failurePriority, "Failed to call '%s': '%s'", method, e.what().c_str());
        return {};
    }
}

Glib::ustring SystemdProxy::unitPathFrom(const char* method, const Glib::ustring& unitName, int failurePriority) const
{
    const auto reply = callManager(
        method, Glib::VariantContainerBase::create_tuple(Glib::Variant<Glib::ustring>::create(unitName)),
        failurePriority);
    if (!reply || reply.get_n_children() == 0)
        return {};
    Glib::VariantBase path;
    reply.get_child(path, 0);
    if (path.get_type_string() != "o") {
        WALLBOX_LOG(failurePriority, "Failed to call '%s': '%s'", method,
                      ("reply of type " + reply.get_type_string()).c_str());
        return {};
    }
    return Glib::VariantBase::cast_dynamic<Glib::Variant<Glib::DBusObjectPathString>>(path).get();
}

Glib::ustring SystemdProxy::getUnit(const Glib::ustring& unitName, int failurePriority) const
{
    return unitPathFrom("GetUnit", unitName, failurePriority);
}

Glib::ustring SystemdProxy::loadUnit(const Glib::ustring& unitName, int failurePriority) const
{
    return unitPathFrom("LoadUnit", unitName, failurePriority);
}

bool SystemdProxy::subscribeToUnitSignals(int failurePriority) const
{
    return static_cast<bool>(callManager("Subscribe", {}, failurePriority));
}

Glib::ustring SystemdProxy::getActiveState(const Glib::ustring& unitPath) const
{
    return getPropertyOrDefault<Glib::ustring>("ActiveState", unitPath, "org.freedesktop.systemd1.Unit",
                                               "inactive");
}

}  // namespace morvend::dbus
