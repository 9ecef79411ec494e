#pragma once

#include <glibmm/ustring.h>
#include <glibmm/variant.h>
#include <map>
#include <string>

namespace framework::dbus {
class BaseIssues;
}  // namespace framework::dbus

namespace morvend::dbus {

// How morvend announces its signals: changed properties of its objects (the
// state machines, the service monitor) and the issue signals of
// com.kovanta.State2.Issues.Extension (the issue tracker). The components
// talk to this seam, so that tests record the announcements without a bus.
class SignalEmitter {
public:
    using Changed = std::map<Glib::ustring, Glib::VariantBase>;

    virtual ~SignalEmitter() = default;

    // Announces org.freedesktop.DBus.Properties.PropertiesChanged
    // (interfaceName, changed, []) on objectPath. Any thread; never throws
    // (a refused emission is logged and dropped).
    virtual void emitPropertiesChanged(const std::string& objectPath, const Glib::ustring& interfaceName,
                                       const Changed& changed) = 0;

    // Announces the issue signal (its name, time stamp and records) of
    // interfaceName on objectPath. Main-loop thread; never throws.
    virtual void emitIssues(const std::string& objectPath, const Glib::ustring& interfaceName,
                            const framework::dbus::BaseIssues& signal) = 0;
};

// Emits through a MorvendProxy per emission: on the process's shared
// system-bus connection, on which the daemon owns com.kovanta.morvend,
// without destination; each emission is logged at priority 7 ("Emitting %s
// for OBJ: ... IF: ... PARAMS: ...").
class BusSignalEmitter : public SignalEmitter {
public:
    void emitPropertiesChanged(const std::string& objectPath, const Glib::ustring& interfaceName,
                               const Changed& changed) override;
    void emitIssues(const std::string& objectPath, const Glib::ustring& interfaceName,
                    const framework::dbus::BaseIssues& signal) override;
};

}  // namespace morvend::dbus
