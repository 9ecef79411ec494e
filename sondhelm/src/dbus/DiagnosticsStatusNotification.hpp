#pragma once

#include "sondhelm/src/diagnostics/DiagnosticsStatusNotification.hpp"

#include <giomm/dbusconnection.h>

namespace dbus::sondhelmlink {

// Broadcasts every new upload state as NotifyDiagnosticsStateChange(i) from
// /com/kovanta/diagnostics. Safe to call from the upload worker's thread.
class DiagnosticsStatusNotification : public Interfaces::Generic::DiagnosticsStatusNotification {
public:
    // Takes the process's system-bus connection, which it keeps from ending
    // the process when the bus goes away. Logs "Failed to create
    // connection: %s" at priority 2 and throws the Glib::Error when the bus
    // cannot be reached.
    DiagnosticsStatusNotification();

    // Logs "New State: %s" and emits the signal; a failure is logged, never
    // thrown. Throws diagnostics::StateUnknown for a state without a name.
    void notify(std::int32_t state) override;

    const Glib::RefPtr<Gio::DBus::Connection>& connection() const { return connection_; }

private:
    void emitSignal(const std::string& signalName, const Glib::VariantContainerBase& parameters);

    Glib::RefPtr<Gio::DBus::Connection> connection_;
};

}  // namespace dbus::sondhelmlink
