/*
 * Maps D-Bus property names to callbacks and fans one PropertiesChanged signal out to them: first
 * the changed values through a map keyed by name, then the invalidated names through a list of
 * name groups. No lock guards the two containers, so registration has to be finished before
 * signals arrive; ServiceProxy::observePropertiesChanged() takes an observer by move and connects
 * it afterwards.
 */
#include "dbus/PropertyChangedObserver.hpp"

#include "framework/Logger.hpp"

#include <glibmm/error.h>

#include <algorithm>

namespace dbus {

void PropertyChangedObserver::addPropertyChangedHandler(const std::string& propertyName, Handler handler)
{
    WALLBOX_LOG(LOG_INFO, "Add addPropertyChangedHandler for %s", propertyName.c_str());
    handlers_.emplace(propertyName, std::move(handler));
}

void PropertyChangedObserver::addPropertiesInvalidatedHandler(std::vector<std::string> names,
                                                              InvalidatedHandler handler)
{
    invalidatedHandlers_.emplace_back(std::move(names), std::move(handler));
}

void PropertyChangedObserver::onPropertiesChanged(const Gio::DBus::Proxy::MapChangedProperties& changed,
                                                  const std::vector<Glib::ustring>& invalidated)
{
    WALLBOX_LOG(LOG_INFO, "Called onPropertiesChanged");
    // Glib::Error has a clause of its own because its what() returns a Glib::ustring. What is
    // caught here cannot stop the loops below.
    const auto call = [](const std::string& name, const std::function<void()>& handler) {
        try {
            handler();
        } catch (const Glib::Error& e) {
            WALLBOX_LOG(LOG_ERR, "Handler of property %s failed: %s", name.c_str(), e.what().c_str());
        } catch (const std::exception& e) {
            WALLBOX_LOG(LOG_ERR, "Handler of property %s failed: %s", name.c_str(), e.what());
        } catch (...) {
            WALLBOX_LOG(LOG_ERR, "Handler of property %s failed", name.c_str());
        }
    };
    for (const auto& property : changed) {
        const auto handler = handlers_.find(property.first.raw());
        if (handler != handlers_.end())
            call(property.first.raw(), [&] { handler->second(property.second); });
    }
    for (const auto& [names, handler] : invalidatedHandlers_) {
        // Yields the first invalidated name that is in the group, so a handler runs once per
        // signal: names {A, B} against invalidated {C, B, A} stops at B. An empty group never
        // matches.
        const auto hit = std::find_first_of(invalidated.begin(), invalidated.end(), names.begin(), names.end(),
                                            [](const Glib::ustring& a, const std::string& b) { return a.raw() == b; });
        if (hit != invalidated.end())
            call(hit->raw(), handler);
    }
}

}  // namespace dbus
