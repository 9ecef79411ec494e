/*
 * Hands each announcement to a MorvendProxy made for that one call and ends whatever is thrown
 * there as a log line at priority 3. The methods return nothing, so a caller cannot tell a dropped
 * signal from a sent one.
 */
#include "dbus/SignalEmitter.hpp"

#include "dbus/MorvendProxy.hpp"
#include "framework/ExceptionText.hpp"
#include "framework/Logger.hpp"

namespace morvend::dbus {

void BusSignalEmitter::emitPropertiesChanged(const std::string& objectPath, const Glib::ustring& interfaceName,
                                             const Changed& changed)
{
    try {
        framework::dbus::PropertiesChanged signal;
        signal.getChangedProperties() = changed;
        MorvendProxy().emitPropertiesChanged(signal, objectPath, interfaceName);
    } catch (...) {
        WALLBOX_LOG(3, "Failed to emit PropertiesChanged for OBJ: %s IF: %s: %s", objectPath.c_str(),
                      interfaceName.c_str(), framework::currentExceptionText().c_str());
    }
}

void BusSignalEmitter::emitIssues(const std::string& objectPath, const Glib::ustring& interfaceName,
                                  const framework::dbus::BaseIssues& signal)
{
    // The proxy is constructed inside the try too, so an exception from its constructor ends here
    // just like one from the emission.
    try {
        MorvendProxy().emitIssues(signal, objectPath, interfaceName);
    } catch (...) {
        WALLBOX_LOG(3, "Failed to emit %s for OBJ: %s IF: %s: %s", signal.getName().c_str(), objectPath.c_str(),
                      interfaceName.c_str(), framework::currentExceptionText().c_str());
    }
}

}  // namespace morvend::dbus
