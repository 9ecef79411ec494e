#pragma once

#include "framework/dbus/Proxy.hpp"
#include "framework/dbus/ReceivedSignals.hpp"

namespace morvend::dbus {

// morvend's own bus name, com.kovanta.morvend: emits the daemon's signals on
// the process's shared connection (on which the daemon owns the name),
// without destination. Made for one emission and dropped; never subscribes.
// Any thread. Each emission is logged at priority 7 ("Emitting %s for OBJ: %s
// IF: %s PARAMS: %s"); one that the connection refuses is logged at priority
// 3 and dropped (false).
class MorvendProxy : public framework::dbus::Proxy {
public:
    MorvendProxy();

    // org.freedesktop.DBus.Properties.PropertiesChanged (interfaceName,
    // the signal's changed properties, []) on objectPath.
    bool emitPropertiesChanged(const framework::dbus::PropertiesChanged& signal, const std::string& objectPath,
                               const Glib::ustring& interfaceName) const;

    // The signal's name (NewIssues or ClearedIssues) of interfaceName on
    // objectPath with (u time stamp, a(ussa{sv}) records).
    bool emitIssues(const framework::dbus::BaseIssues& signal, const std::string& objectPath, const Glib::ustring& interfaceName) const;
};

}  // namespace morvend::dbus
