/*
 * Keeps the proxies, property observers and signal subscriptions of one bus service on a shared
 * connection. getProxy() fills a cache that observePropertiesChanged() draws on too, before it
 * links the proxy's GLib signal to an observer. mutex_ is held for container accesses and not
 * during bus calls, and the destructor switches off what the other methods connected.
 */
#include "dbus/ServiceProxy.hpp"

#include "framework/dbus/SystemBus.hpp"
#include "framework/Logger.hpp"
#include "framework/LoopHandOff.hpp"

namespace dbus {

ServiceProxy::ServiceProxy(std::string serviceName)
    : serviceName_(std::move(serviceName)), connection_(framework::dbus::getSystemBusConnection())
{
    WALLBOX_LOG(LOG_INFO, "Created ServiceProxy for %s", serviceName_.c_str());
}

ServiceProxy::~ServiceProxy()
{
    for (auto& observed : observed_)
        observed->active = false;
    // An id of 0 means no subscription was made, and GDBus does not accept it for unsubscribing.
    for (const auto& signal : signals_)
        if (signal->id() != 0)
            connection_->signal_unsubscribe(signal->id());
}

Glib::RefPtr<Gio::DBus::Proxy> ServiceProxy::getProxy(const Glib::ustring& objectPath, const Glib::ustring& interface)
{
    WALLBOX_LOG(LOG_DEBUG, "ServiceProxy::getProxy(%s, %s)", objectPath.c_str(), interface.c_str());
    // Raw strings order the map by bytes; comparing Glib::ustring would collate by locale.
    const auto key = std::make_pair(objectPath.raw(), interface.raw());
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto cached = proxies_.find(key);
        if (cached != proxies_.end())
            return cached->second;
    }
    // Created without the lock: GetAll waits for the peer.
    auto proxy = Gio::DBus::Proxy::create_sync(connection_, serviceName_, objectPath, interface);
    std::lock_guard<std::mutex> lock(mutex_);
    // Two threads can both miss the cache and create a proxy. emplace() keeps the first one
    // stored, the later one is dropped, and both callers get the same handle.
    const auto [stored, inserted] = proxies_.emplace(key, proxy);
    if (inserted)
        WALLBOX_LOG(LOG_INFO, "Stored proxy for %s %s", objectPath.c_str(), interface.c_str());
    return stored->second;
}

void ServiceProxy::observePropertiesChanged(const std::string& objectPath, const std::string& interface,
                                            PropertyChangedObserver&& observer)
{
    auto observed = std::make_shared<Observed>();
    observed->observer = std::move(observer);
    // Called before the observer is stored, so a creation error leaves nothing behind, and outside
    // the lock, because getProxy() takes the same non-recursive mutex.
    auto proxy = getProxy(objectPath, interface);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        observed_.push_back(observed);
    }
    // The handler shares the observer, so a proxy that outlives this service
    // proxy never reaches a freed one; `active` silences it from then on. It
    // runs on the main loop's thread, also when this one (refresh) is another.
    framework::HandedOverSignal<GVariant*, const gchar* const*>::connect(
        proxy->gobj(), "g-properties-changed", [observed](GVariant* changed, const gchar* const* invalidated) {
            if (!observed->active)
                return;
            std::vector<Glib::ustring> invalidatedNames;
            // The names form a null-terminated array, and the array pointer itself may be null.
            for (std::size_t i = 0; invalidated != nullptr && invalidated[i] != nullptr; ++i)
                invalidatedNames.emplace_back(invalidated[i]);
            // `true` makes the wrapper take its own reference; the signal's variant belongs to the
            // emitter, and the wrapper releases one reference when it goes.
            observed->observer.onPropertiesChanged(
                Glib::Variant<Gio::DBus::Proxy::MapChangedProperties>(changed, true).get(), invalidatedNames);
        });
}

void ServiceProxy::subscribeToSignal(std::unique_ptr<Signal> signal, const SignalSlot& slot,
                                     const std::string& objectPath, const std::string& interface)
{
    // The id is kept in the Signal, from where the destructor takes it to unsubscribe.
    signal->setId(connection_->signal_subscribe(slot, serviceName_, interface, signal->name(), objectPath));
    WALLBOX_LOG(LOG_INFO, "Subscribed to signal %s from service %s (Object: %s Interface: %s)", signal->name().c_str(),
         serviceName_.c_str(), objectPath.empty() ? "*" : objectPath.c_str(),
         interface.empty() ? "*" : interface.c_str());
    std::lock_guard<std::mutex> lock(mutex_);
    signals_.push_back(std::move(signal));
}

}  // namespace dbus
