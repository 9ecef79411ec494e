#pragma once

#include "framework/dbus/Proxy.hpp"

#include <vector>

namespace morvend::dbus {

// The bus daemon (org.freedesktop.DBus), for the discovery of issue
// publishers.
class DbusProxy : public framework::dbus::Proxy {
public:
    DbusProxy();

    // ListNames: every name on the bus, unique names included, in the bus
    // daemon's order; empty when the call fails (logged).
    std::vector<Glib::ustring> listNames() const;
    // The names of listNames that begin with "com.kovanta.", in order.
    std::vector<Glib::ustring> listServiceNames() const;
};

}  // namespace morvend::dbus
