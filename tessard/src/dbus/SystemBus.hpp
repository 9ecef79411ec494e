#pragma once

#include <giomm/dbusconnection.h>
#include <glibmm/variant.h>

namespace dbus {

// Emits a broadcast signal on the process's shared system-bus connection
// (the one on which tessard owns its name). Safe from any thread. Throws
// Glib::Error when the connection cannot be had or the signal not sent.
void emitOnSystemBus(const Glib::ustring& objectPath, const Glib::ustring& interfaceName,
                     const Glib::ustring& signalName, const Glib::VariantContainerBase& parameters);

}  // namespace dbus
