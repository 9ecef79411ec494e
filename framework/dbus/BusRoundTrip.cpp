/*
 * Sends one asynchronous GetId call to the bus daemon and runs the caller's callback whether it is
 * answered, fails or times out.
 */
#include "framework/dbus/BusRoundTrip.hpp"

#include "framework/Logger.hpp"
#include "framework/dbus/SystemBus.hpp"

#include <giomm/dbusconnection.h>

namespace framework::dbus {

void BusRoundTrip::afterCallsReceived(std::function<void()> then) const
{
    Glib::RefPtr<Gio::DBus::Connection> connection;
    try {
        connection = getSystemBusConnection();
    } catch (const Glib::Error& error) {
        WALLBOX_LOG(LOG_DEBUG, "No bus to take the waiting calls from: %s", error.what().c_str());
        // Runs before this method returns, so the caller must be ready for its callback already.
        then();
        return;
    }
    connection->call(
        "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", Glib::VariantContainerBase(),
        [connection, then](const Glib::RefPtr<Gio::AsyncResult>& result) {
            try {
                connection->call_finish(result);
            } catch (const Glib::Error& error) {
                WALLBOX_LOG(LOG_DEBUG, "The bus did not answer the round trip: %s", error.what().c_str());
            }
            then();
        },
        "org.freedesktop.DBus", static_cast<int>(timeout_.count()));
}

}  // namespace framework::dbus
