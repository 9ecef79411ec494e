#include "dbus/SystemBus.hpp"

namespace dbus {

void emitOnSystemBus(const Glib::ustring& objectPath, const Glib::ustring& interfaceName,
                     const Glib::ustring& signalName, const Glib::VariantContainerBase& parameters)
{
    const auto connection = Gio::DBus::Connection::get_sync(Gio::DBus::BUS_TYPE_SYSTEM);
    // An empty destination is sent as none: a broadcast.
    connection->emit_signal(objectPath, interfaceName, signalName, {}, parameters);
}

}  // namespace dbus
