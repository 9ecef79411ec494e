/*
 * Makes a GetId call to the bus daemon and runs `then` once it is answered: the bus delivers in
 * order, so calls queued for this connection earlier have arrived by then.
 */
#include "gatewarden/src/dbus/BusRoundTrip.hpp"

#include <giomm/dbusconnection.h>

#include "framework/Logger.hpp"
#include "framework/dbus/SystemBus.hpp"

namespace gatewarden::dbus {

void BusRoundTrip::afterCallsReceived(std::function<void()> then) {
  Glib::RefPtr<Gio::DBus::Connection> connection;
  try {
    connection = framework::dbus::getSystemBusConnection();
  } catch (const Glib::Error& error) {
    WALLBOX_LOG(7, "No bus to take the waiting calls from: %s", error.what().c_str());
    // Without a bus, `then` runs before this method returns.
    then();
    return;
  }
  connection->call(
      "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", Glib::VariantContainerBase(),
      [connection, then](const Glib::RefPtr<Gio::AsyncResult>& result) {
        try {
          // A timeout or error reply throws here; it is only logged, so `then` still runs.
          connection->call_finish(result);
        } catch (const Glib::Error& error) {
          WALLBOX_LOG(7, "The bus did not answer before the remote changes: %s", error.what().c_str());
        }
        then();
      },
      "org.freedesktop.DBus", static_cast<int>(timeout_.count()));
}

}  // namespace gatewarden::dbus
