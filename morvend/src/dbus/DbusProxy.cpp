/*
 * Asks the bus daemon for the names on the bus and narrows them by prefix.
 */
#include "dbus/DbusProxy.hpp"

namespace morvend::dbus {

DbusProxy::DbusProxy() : framework::dbus::Proxy("org.freedesktop.DBus") {}

std::vector<Glib::ustring> DbusProxy::listNames() const
{
    return callMethodOrDefault<std::vector<Glib::ustring>>("/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                           "ListNames", {});
}

std::vector<Glib::ustring> DbusProxy::listServiceNames() const
{
    std::vector<Glib::ustring> services;
    for (const Glib::ustring& name : listNames()) {
        // Searching backwards from position 0 can match only at the start:
        // "com.kovanta.gatewarden" passes, ":1.42" does not.
        if (name.raw().rfind("com.kovanta.", 0) == 0)
            services.push_back(name);
    }
    return services;
}

}  // namespace morvend::dbus
