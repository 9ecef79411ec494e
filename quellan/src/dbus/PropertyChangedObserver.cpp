#include "dbus/PropertyChangedObserver.hpp"

#include "framework/Logger.hpp"

#include <glibmm/error.h>

namespace dbus {

void PropertyChangedObserver::addPropertyChangedHandler(const std::string& propertyName, Handler handler)
{
    WALLBOX_LOG(LOG_INFO, "Add addPropertyChangedHandler for %s", propertyName.c_str());
    handlers_.emplace(propertyName, std::move(handler));
}

void PropertyChangedObserver::onPropertiesChanged(const Gio::DBus::Proxy::MapChangedProperties& changed,
                                                  const std::vector<Glib::ustring>& /*invalidated*/)
{
    WALLBOX_LOG(LOG_INFO, "Called onPropertiesChanged");
    for (const auto& [name, value] : changed) {
        const auto handler = handlers_.find(name.raw());
        if (handler == handlers_.end())
            continue;
        try {
            handler->second(value);
        } catch (const Glib::Error& e) {
            WALLBOX_LOG(LOG_ERR, "Handler of property %s failed: %s", name.c_str(), e.what().c_str());
        } catch (const std::exception& e) {
            WALLBOX_LOG(LOG_ERR, "Handler of property %s failed: %s", name.c_str(), e.what());
        } catch (...) {
            WALLBOX_LOG(LOG_ERR, "Handler of property %s failed", name.c_str());
        }
    }
}

}  // namespace dbus
