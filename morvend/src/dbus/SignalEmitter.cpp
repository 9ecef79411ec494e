#include "dbus/SignalEmitter.hpp"

#include "dbus/Names.hpp"
#include "framework/ExceptionText.hpp"
#include "framework/Logger.hpp"
#include "framework/dbus/Proxy.hpp"
#include "framework/dbus/ReceivedSignals.hpp"

namespace morvend::dbus {

void BusSignalEmitter::emitPropertiesChanged(const std::string& objectPath, const Glib::ustring& interfaceName,
                                             const Changed& changed)
{
    try {
        PropertiesChanged signal;
        signal.getChangedProperties() = changed;
        // A proxy of the daemon's own name per emission: it only lends the
        // shared connection, whatever thread emits.
        Proxy own(names::busName);
        own.emitSignal(objectPath, names::properties, signal.getName(), signal.parameters(interfaceName));
    } catch (...) {
        morvendLogger(3, "Failed to emit PropertiesChanged for OBJ: %s IF: %s: %s", objectPath.c_str(),
                      interfaceName.c_str(), currentExceptionText().c_str());
    }
}

}  // namespace morvend::dbus
