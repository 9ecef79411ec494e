/*
 * Hands out one system-bus connection per process; the lock is held while opening, so concurrent
 * first callers wait and then share the result.
 */
#include "framework/dbus/SystemBus.hpp"

#include <mutex>

namespace framework::dbus {

Glib::RefPtr<Gio::DBus::Connection> getSystemBusConnection()
{
    static std::mutex mutex;  // guards connection
    static Glib::RefPtr<Gio::DBus::Connection> connection;
    std::lock_guard<std::mutex> lock(mutex);
    if (connection && connection->is_closed())
        connection.reset();
    if (!connection)
        connection = Gio::DBus::Connection::get_sync(Gio::DBus::BUS_TYPE_SYSTEM);
    return connection;
}

}  // namespace framework::dbus
