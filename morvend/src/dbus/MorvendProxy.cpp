/*
 * Maps two kinds of outgoing signal onto the base proxy's emitSignal, whose result is handed
 * straight back.
 */
#include "dbus/MorvendProxy.hpp"

#include "dbus/Names.hpp"

namespace morvend::dbus {

MorvendProxy::MorvendProxy() : framework::dbus::Proxy(names::busName) {}

bool MorvendProxy::emitPropertiesChanged(const framework::dbus::PropertiesChanged& signal, const std::string& objectPath,
                                         const Glib::ustring& interfaceName) const
{
    // Sent on the standard Properties interface; the interface whose properties changed travels
    // inside the parameters.
    return emitSignal(objectPath, names::properties, signal.getName(), signal.parameters(interfaceName));
}

bool MorvendProxy::emitIssues(const framework::dbus::BaseIssues& signal, const std::string& objectPath,
                              const Glib::ustring& interfaceName) const
{
    return emitSignal(objectPath, interfaceName, signal.getName(), signal.parameters());
}

}  // namespace morvend::dbus
