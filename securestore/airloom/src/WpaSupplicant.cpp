/*
 * Talks to wpa_supplicant through one GDBusProxy. Requests pass through call() and block until the
 * reply, while state() and networks() only read the proxy's cache and send nothing. The cache is
 * filled on construction and afterwards kept up by the thread that runs the default main context,
 * which also runs the handlers set by onPropertiesChanged().
 */
#include "WpaSupplicant.hpp"

#include "framework/LoopHandOff.hpp"

#include <gio/gio.h>
#include <giomm/dbuserror.h>
#include <initializer_list>

namespace airloom {
namespace {

constexpr const char* busName = "fi.w1.wpa_supplicant1";
constexpr const char* objectPath = "/fi/w1/wpa_supplicant1/Interfaces/0";
constexpr const char* interfaceName = "fi.w1.wpa_supplicant1.Interface";

// g_variant_new() returns a floating reference; sinking makes it an owned one, and false lets the
// wrapper take it over without adding another.
Glib::VariantContainerBase tuple(GVariant* floating)
{
    return Glib::VariantContainerBase(g_variant_ref_sink(floating), false);
}

// D-Bus strings must be UTF-8; GVariant would refuse anything else.
void requireUtf8(const std::string& key, const std::string& value)
{
    // With an explicit length an embedded NUL fails as well, so c_str() later cannot cut a value
    // short.
    if (!g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr))
        throw Gio::DBus::Error(Gio::DBus::Error::INVALID_ARGS, "the value of \"" + key + "\" is not UTF-8 text");
}

}  // namespace

WpaSupplicant::WpaSupplicant()
    : proxy_(Gio::DBus::Proxy::create_for_bus_sync(Gio::DBus::BUS_TYPE_SYSTEM, busName, objectPath, interfaceName))
{
}

WpaSupplicant::~WpaSupplicant()
{
    for (const gulong handler : {signalHandler_, propertiesHandler_})
        if (handler != 0)
            g_signal_handler_disconnect(proxy_->gobj(), handler);
}

std::string WpaSupplicant::state() const
{
    Glib::VariantBase value;
    proxy_->get_cached_property(value, "State");
    // Nothing cached, or a value of another type, reads as "", never as "completed".
    if (!value || !value.is_of_type(Glib::VariantType("s")))
        return {};
    return g_variant_get_string(value.gobj(), nullptr);
}

std::vector<std::string> WpaSupplicant::networks() const
{
    Glib::VariantBase value;
    proxy_->get_cached_property(value, "Networks");
    std::vector<std::string> paths;
    if (!value || !value.is_of_type(Glib::VariantType("ao")))
        return paths;
    const gsize count = g_variant_n_children(value.gobj());
    for (gsize i = 0; i < count; ++i) {
        // The child is a new reference and owns the string, so the path is copied before the
        // unref.
        GVariant* child = g_variant_get_child_value(value.gobj(), i);
        paths.emplace_back(g_variant_get_string(child, nullptr));
        g_variant_unref(child);
    }
    return paths;
}

Glib::VariantContainerBase WpaSupplicant::call(const char* method, const Glib::VariantContainerBase& parameters)
{
    return proxy_->call_sync(method, parameters);
}

void WpaSupplicant::disconnect()
{
    call("Disconnect", tuple(g_variant_new("()")));
}

std::string WpaSupplicant::addNetwork(const NetworkDictionary& dictionary)
{
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    for (const auto& [key, value] : dictionary.entries()) {
        // A bad value throws a Glib::Error before AddNetwork is sent, which enableWiFi() reports
        // like a refused call.
        requireUtf8(key, value);
        g_variant_builder_add(&builder, "{sv}", key.c_str(), g_variant_new_string(value.c_str()));
    }
    // Packing the builder into the tuple also ends it.
    const auto reply = call("AddNetwork", tuple(g_variant_new("(a{sv})", &builder)));
    if (!reply.is_of_type(Glib::VariantType("(o)")))
        throw Gio::DBus::Error(Gio::DBus::Error::INVALID_SIGNATURE, "AddNetwork answered no object path");
    // "&o" borrows the path from the reply; the returned std::string copies it while the reply
    // still exists.
    const gchar* path = nullptr;
    g_variant_get(const_cast<GVariant*>(reply.gobj()), "(&o)", &path);
    return path;
}

void WpaSupplicant::selectNetwork(const std::string& network)
{
    call("SelectNetwork", tuple(g_variant_new("(o)", network.c_str())));
}

void WpaSupplicant::removeNetwork(const std::string& network)
{
    call("RemoveNetwork", tuple(g_variant_new("(o)", network.c_str())));
}

void WpaSupplicant::removeAllNetworks()
{
    call("RemoveAllNetworks", tuple(g_variant_new("()")));
}

// g-properties-changed follows the standard D-Bus properties signal that updates the cache;
// g-signal brings the interface's own signals. Both just wake the caller, which has to read the
// properties again.
void WpaSupplicant::onPropertiesChanged(std::function<void()> wake)
{
    // Connected here, run on the main loop's thread.
    signalHandler_ = framework::HandedOverSignal<const gchar*, const gchar*, GVariant*>::connect(
        proxy_->gobj(), "g-signal", [wake](const gchar*, const gchar* signalName, GVariant*) {
            if (g_strcmp0(signalName, "PropertiesChanged") == 0)
                wake();
        });
    propertiesHandler_ = framework::HandedOverSignal<GVariant*, const gchar* const*>::connect(
        proxy_->gobj(), "g-properties-changed", [wake](GVariant*, const gchar* const*) { wake(); });
}

std::string WpaSupplicant::messageOf(const Glib::Error& error)
{
    // Stripping edits the message in place, so it works on a copy and leaves the caller's error as
    // it was.
    GError* copy = g_error_copy(error.gobj());
    g_dbus_error_strip_remote_error(copy);
    std::string message = copy->message;
    g_error_free(copy);
    return message;
}

}  // namespace airloom
