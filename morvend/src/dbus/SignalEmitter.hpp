#pragma once

#include <glibmm/ustring.h>
#include <glibmm/variant.h>
#include <map>
#include <string>

namespace morvend::dbus {

// How morvend announces changed properties of its own objects. The state
// machines (and whoever else publishes) talk to this seam, so that tests
// record the announcements without a bus.
class SignalEmitter {
public:
    using Changed = std::map<Glib::ustring, Glib::VariantBase>;

    virtual ~SignalEmitter() = default;

    // Announces org.freedesktop.DBus.Properties.PropertiesChanged
    // (interfaceName, changed, []) on objectPath. Any thread; never throws
    // (a refused emission is logged and dropped).
    virtual void emitPropertiesChanged(const std::string& objectPath, const Glib::ustring& interfaceName,
                                       const Changed& changed) = 0;
};

// Emits on the process's shared system-bus connection, on which the daemon
// owns com.kovanta.morvend, without destination. Each emission is logged at
// priority 7 ("Emitting PropertiesChanged for OBJ: ... IF: ... PARAMS: ...").
class BusSignalEmitter : public SignalEmitter {
public:
    void emitPropertiesChanged(const std::string& objectPath, const Glib::ustring& interfaceName,
                               const Changed& changed) override;
};

}  // namespace morvend::dbus
