#pragma once

#include <giomm/dbusconnection.h>

namespace framework::dbus {

// A new reference to the process's shared system-bus connection, opened on
// first use (any thread; the first opening happens once). Throws the
// Glib::Error of the opening while the bus cannot be reached; the next call
// tries again. A connection that has been closed is given up and opened
// anew.
Glib::RefPtr<Gio::DBus::Connection> getSystemBusConnection();

}  // namespace framework::dbus
