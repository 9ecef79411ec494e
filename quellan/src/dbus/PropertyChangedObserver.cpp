#include "dbus/PropertyChangedObserver.hpp"

#include "util/Log.hpp"

#include <glibmm/error.h>

namespace dbus {

void PropertyChangedObserver::addPropertyChangedHandler(const std::string& propertyName, Handler handler)
{
    QLOG(LOG_INFO, "Add addPropertyChangedHandler for %s", propertyName.c_str());
    handlers_.emplace(propertyName, std::move(handler));
}

void PropertyChangedObserver::onPropertiesChanged(const Gio::DBus::Proxy::MapChangedProperties& changed,
                                                  const std::vector<Glib::ustring>& /*invalidated*/)
{
    QLOG(LOG_INFO, "Called onPropertiesChanged");
    for (const auto& [name, value] : changed) {
        const auto handler = handlers_.find(name.raw());
        if (handler == handlers_.end())
            continue;
        try {
            handler->second(value);
        } catch (const Glib::Error& e) {
            QLOG(LOG_ERR, "Handler of property %s failed: %s", name.c_str(), e.what().c_str());
        } catch (const std::exception& e) {
            QLOG(LOG_ERR, "Handler of property %s failed: %s", name.c_str(), e.what());
        } catch (...) {
            QLOG(LOG_ERR, "Handler of property %s failed", name.c_str());
        }
    }
}

}  // namespace dbus
