#pragma once

#include "DaemonContext.hpp"
#include "framework/dbus/Signal.hpp"
#include "framework/dbus/SignalHandler.hpp"

#include <memory>

namespace morvend::dbus {

// Base of morvend's signal handlers: they reach the connector machines, the
// issue tracker and the service monitor through the daemon context.
class MorvendSignalHandler : public framework::dbus::SignalHandler {
public:
    explicit MorvendSignalHandler(DaemonContext* context) : context_(context) {}

protected:
    DaemonContext* context() const { return context_; }

    // `value` as T when it has exactly T's D-Bus type; otherwise logs
    // "Dropped %s from OBJ: %s: type '%s' instead of '%s'" (priority 3) and
    // gives false. The peers declare their types; a value of another type is
    // not guessed at.
    template <class T>
    static bool extract(const Glib::VariantBase& value, const Glib::ustring& key, const Glib::ustring& objectPath,
                        T& result);

private:
    DaemonContext* context_;  // not owned; outlives the handler
};

// The handlers of every received signal of morvend, in the order in which
// they are offered each signal: PbSignalHandler, SystemdSignalHandler,
// IssuesSignalHandler.
framework::dbus::SignalHandlers makeSignalHandlers(DaemonContext* context);

// A receiving signal of class T (PropertiesChanged, UpdateChargerLockedByError,
// NewIssues, ClearedIssues) with morvend's
// handlers.
template <class T> std::unique_ptr<T> makeReceivingSignal(DaemonContext* context)
{
    return std::make_unique<T>(makeSignalHandlers(context));
}

}  // namespace morvend::dbus
