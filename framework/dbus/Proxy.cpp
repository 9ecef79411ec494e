/*
 * Ties Signal objects to subscriptions for one service name on the shared system bus, and sends
 * signals out over the same connection. The connection is taken once, in the constructor; a proxy
 * built without it stays without it, which subscribe() and emitSignal() both check. A delivered
 * signal goes from the GLib callback to parse() of the object kept in signals_.
 */
#include "framework/dbus/Proxy.hpp"

#include "framework/ExceptionText.hpp"
#include "framework/Logger.hpp"
#include "framework/dbus/SystemBus.hpp"

#include <giomm/init.h>
#include <thread>

namespace framework::dbus {

namespace {

const char* orAny(const std::string& filter)
{
    return filter.empty() ? "*" : filter.c_str();
}

}  // namespace

Proxy::Proxy(std::string serviceName, ProxySettings settings)
    : serviceName_(std::move(serviceName)), settings_(settings)
{
    // Sets up the giomm type wrappers, which must exist before the first Gio object is wrapped;
    // calling it again for a second proxy does no harm.
    Gio::init();
    try {
        connection_ = getSystemBusConnection();
    } catch (const Glib::Error& e) {
        WALLBOX_LOG(3, "No system bus for the proxy of %s: %s", serviceName_.c_str(), e.what().c_str());
    }
    if (settings_.pauseAfterConnect)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

Proxy::~Proxy()
{
    if (connection_) {
        // The callbacks hold raw pointers into signals_, so the subscriptions end before the
        // objects go. Id 0 marks an object stored while there was no connection.
        for (const auto& signal : signals_) {
            if (signal->subscriptionId != 0)
                connection_->signal_unsubscribe(signal->subscriptionId);
        }
    }
    signals_.clear();
}

void Proxy::subscribe(std::unique_ptr<Signal> signal, const std::string& objectPath, const std::string& interfaceName)
{
    // Taken before the move, which leaves `signal` null. Growth of the vector moves only the
    // owning pointers, so this address stays good for the callback.
    Signal* target = signal.get();
    signals_.push_back(std::move(signal));
    if (!connection_) {
        WALLBOX_LOG(3, "Failed to subscribe to signal %s from service %s: no bus connection",
                      target->getName().c_str(), serviceName_.c_str());
        return;
    }
    // parse() catches everything: nothing leaves through the GLib callback.
    target->subscriptionId = connection_->signal_subscribe(
        [target](const Glib::RefPtr<Gio::DBus::Connection>& connection, const Glib::ustring& sender,
                 const Glib::ustring& path, const Glib::ustring& interface, const Glib::ustring& name,
                 const Glib::VariantContainerBase& parameters) {
            target->parse(connection, sender, path, interface, name, parameters);
        },
        serviceName_, interfaceName, target->getName(), objectPath);
    WALLBOX_LOG(settings_.subscribedPriority, "Subscribed to signal %s from service %s (Object: %s Interface: %s)",
                  target->getName().c_str(), serviceName_.c_str(), orAny(objectPath), orAny(interfaceName));
}

bool Proxy::emitSignal(const std::string& objectPath, const std::string& interfaceName, const std::string& signalName,
                       const Glib::VariantContainerBase& parameters) const
{
    Glib::ustring printed = parameters ? parameters.print(true) : Glib::ustring("N/A");
    WALLBOX_LOG(7, "Emitting %s for OBJ: %s IF: %s PARAMS: %s", signalName.c_str(), objectPath.c_str(),
                  interfaceName.c_str(), printed.c_str());
    if (!connection_) {
        WALLBOX_LOG(3, "Failed to emit %s for OBJ: %s IF: %s: no bus connection", signalName.c_str(),
                      objectPath.c_str(), interfaceName.c_str());
        return false;
    }
    try {
        // Success means that the connection accepted the message, not that a peer received it.
        connection_->emit_signal(objectPath, interfaceName, signalName, {}, parameters);
        return true;
    } catch (...) {
        WALLBOX_LOG(3, "Failed to emit %s for OBJ: %s IF: %s: %s", signalName.c_str(), objectPath.c_str(),
                      interfaceName.c_str(), currentExceptionText().c_str());
        return false;
    }
}

}  // namespace framework::dbus
