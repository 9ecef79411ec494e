/*
 * Performs one blocking property read over D-Bus and sorts its errors into absent and other
 * failures, so a caller can pass a caught Glib::Error on to isPropertyAbsent().
 */
#include "dbus/PropertyGet.hpp"

#include <gio/gio.h>

namespace dbus {

Glib::VariantBase getPropertyNow(const Glib::RefPtr<Gio::DBus::Connection>& connection, const std::string& service,
                                 const std::string& path, const std::string& interface, const std::string& property,
                                 std::chrono::milliseconds timeout)
{
    const auto parameters = Glib::VariantContainerBase::create_tuple(
        {Glib::Variant<Glib::ustring>::create(interface), Glib::Variant<Glib::ustring>::create(property)});
    const auto reply = connection->call_sync(path, "org.freedesktop.DBus.Properties", "Get", parameters, service,
                                             static_cast<int>(timeout.count()), Gio::DBus::CALL_FLAGS_NONE,
                                             Glib::VariantType("(v)"));
    // The reply is a tuple holding a variant: get_child() takes the box out of the tuple, get()
    // the value out of the box.
    Glib::Variant<Glib::VariantBase> boxed;
    reply.get_child(boxed, 0);
    return boxed.get();
}

bool isPropertyAbsent(const Glib::Error& error)
{
    // matches() compares domain and code, so a time-out, which comes from the Gio error domain,
    // falls through to false.
    for (const auto code : {G_DBUS_ERROR_SERVICE_UNKNOWN, G_DBUS_ERROR_NAME_HAS_NO_OWNER, G_DBUS_ERROR_UNKNOWN_OBJECT,
                            G_DBUS_ERROR_UNKNOWN_INTERFACE, G_DBUS_ERROR_UNKNOWN_PROPERTY, G_DBUS_ERROR_INVALID_ARGS})
        if (error.matches(G_DBUS_ERROR, code))
            return true;
    return false;
}

}  // namespace dbus
