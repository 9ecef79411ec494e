/*
 * Makes blocking D-Bus calls through giomm and reads GVariant texts with GLib's parser.
 * getProperty() is a callMethod() with fixed interface and method, so both hand back errors in a
 * CallResult, whereas an error in roundTrip() reaches the caller as an exception. The calls take
 * their time-outs through scaledCallTimeout().
 */
#include "DBusCall.hpp"

#include "Deadline.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace testtools {

int scaledCallTimeout(int timeout_ms)
{
    if (timeout_ms < 0)
        return timeout_ms;
    const auto deadline = scaled(std::chrono::milliseconds(timeout_ms)).count();
    // GDBus takes an int, so a margin that would push the value beyond its range ends at the
    // largest int.
    return static_cast<int>(std::min<long long>(deadline, std::numeric_limits<int>::max()));
}

CallResult callMethod(const Glib::RefPtr<Gio::DBus::Connection>& connection, const std::string& busName,
                      const std::string& path, const std::string& interface, const std::string& method,
                      const Glib::VariantContainerBase& parameters, int timeout_ms)
{
    CallResult result;
    try {
        result.reply =
            connection->call_sync(path, interface, method, parameters, busName, scaledCallTimeout(timeout_ms));
        result.ok = true;
    } catch (const Glib::Error& e) {
        // Stripping changes the message in place, so it works on a copy and leaves the caught
        // exception's error alone.
        GError* error = g_error_copy(e.gobj());
        // The name must be read before the strip, which removes it from the message. When GLib
        // finds no name, errorName stays empty.
        if (gchar* name = g_dbus_error_get_remote_error(error)) {
            result.errorName = name;
            g_free(name);
        }
        g_dbus_error_strip_remote_error(error);
        result.errorMessage = error->message;
        g_error_free(error);
    }
    return result;
}

CallResult getProperty(const Glib::RefPtr<Gio::DBus::Connection>& connection, const std::string& busName,
                       const std::string& path, const std::string& interface, const std::string& property,
                       int timeout_ms)
{
    return callMethod(connection, busName, path, "org.freedesktop.DBus.Properties", "Get",
                      Glib::VariantContainerBase::create_tuple({Glib::Variant<Glib::ustring>::create(interface),
                                                                Glib::Variant<Glib::ustring>::create(property)}),
                      timeout_ms);
}

void roundTrip(const Glib::RefPtr<Gio::DBus::Connection>& connection)
{
    auto target = connection ? connection : Gio::DBus::Connection::get_sync(Gio::DBus::BUS_TYPE_SYSTEM);
    // GetId is answered by the bus itself and changes nothing. Messages of one connection are
    // handled in order, so its reply shows that the earlier ones are done.
    target->call_sync("/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", Glib::VariantContainerBase(),
                      "org.freedesktop.DBus", scaledCallTimeout(5000));
}

Glib::VariantContainerBase parsedTuple(const std::string& text, const char* type)
{
    // G_VARIANT_TYPE may only be used on a valid type string, hence the order of the two checks.
    if (type != nullptr && !(g_variant_type_string_is_valid(type) && g_variant_type_is_tuple(G_VARIANT_TYPE(type))))
        throw std::invalid_argument(std::string("not a tuple type: ") + type);
    GError* error = nullptr;
    GVariant* value = g_variant_parse(type != nullptr ? G_VARIANT_TYPE(type) : nullptr, text.c_str(), nullptr, nullptr,
                                      &error);
    if (value == nullptr) {
        const std::string message = error->message;
        g_error_free(error);
        throw std::invalid_argument(message);
    }
    // Wrapped before the check below, so that the value is released when that check throws.
    Glib::VariantContainerBase tuple(value, false);  // a reference of its own
    if (!g_variant_is_of_type(value, G_VARIANT_TYPE_TUPLE))
        throw std::invalid_argument("not a tuple: " + text);
    return tuple;
}

}  // namespace testtools
