#include "dbus/SystemBus.hpp"

#include <gio/gio.h>
#include <memory>

namespace dbus {

void emitOnSystemBus(const Glib::ustring& objectPath, const Glib::ustring& interfaceName,
                     const Glib::ustring& signalName, const Glib::VariantContainerBase& parameters)
{
    // Through GIO's C API: the core's notification threads emit while the
    // main thread may be wrapping the shared connection in its C++ object for
    // the first time, and glibmm then hands the other thread the half-built
    // wrapper as a null pointer.
    GError* error = nullptr;
    const std::unique_ptr<GDBusConnection, void (*)(gpointer)> connection(
        g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error), g_object_unref);
    if (!connection)
        Glib::Error::throw_exception(error);
    // No destination: a broadcast.
    if (!g_dbus_connection_emit_signal(connection.get(), nullptr, objectPath.c_str(), interfaceName.c_str(),
                                       signalName.c_str(), const_cast<GVariant*>(parameters.gobj()), &error))
        Glib::Error::throw_exception(error);
}

}  // namespace dbus
