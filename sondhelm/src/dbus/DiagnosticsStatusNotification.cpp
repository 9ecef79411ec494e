#include "sondhelm/src/dbus/DiagnosticsStatusNotification.hpp"

#include "sondhelm/src/dbus/DBusServices.hpp"
#include "sondhelm/src/dbus/DiagnosticsApiInterface.hpp"
#include "sondhelm/src/diagnostics/DiagnosticsState.hpp"

#include "framework/Logger.hpp"

namespace dbus::sondhelmlink {

DiagnosticsStatusNotification::DiagnosticsStatusNotification()
{
    try {
        connection_ = Gio::DBus::Connection::get_sync(Gio::DBus::BUS_TYPE_SYSTEM);
        // A lost bus ends the main loop with status 1 (DBusServices), not
        // the process with GIO's SIGTERM.
        connection_->set_exit_on_close(false);
    } catch (const Glib::Error& e) {
        WALLBOX_LOG(2, "Failed to create connection: %s", e.what().c_str());
        throw;
    }
}

void DiagnosticsStatusNotification::notify(std::int32_t state)
{
    WALLBOX_LOG(6, "New State: %s", diagnostics::stateName(state).c_str());
    emitSignal("NotifyDiagnosticsStateChange",
               Glib::VariantContainerBase::create_tuple(Glib::Variant<gint32>::create(state)));
}

void DiagnosticsStatusNotification::emitSignal(const std::string& signalName,
                                               const Glib::VariantContainerBase& parameters)
{
    WALLBOX_LOG(7, "Emitting signal for '%s' (interface '%s')", signalName.c_str(),
                 DiagnosticsApiInterface::interfaceName);
    try {
        connection_->emit_signal(DBusServices::objectPath, DiagnosticsApiInterface::interfaceName, signalName, {},
                                 parameters);
    } catch (const Glib::Error& e) {
        WALLBOX_LOG(3, "Failure when emitting signal: %s", e.what().c_str());
    }
}

}  // namespace dbus::sondhelmlink
