#pragma once

// A peer whose main loop hangs: it owns its bus name and serves an object,
// but never answers a call or a property read.

#include <giomm/dbusconnection.h>
#include <giomm/dbusintrospection.h>
#include <glibmm/main.h>

#include <stdexcept>
#include <string>

namespace quellantest {

// A peer that owns `busName` and serves `interfaceXml` (one <interface>
// element) at `path` but never answers a call or a property read, as a
// daemon whose main loop hangs: its handlers belong to a main context that
// nobody runs. The name must be free (the fake peer left the bus).
class SilentPeer {
public:
    SilentPeer(const std::string& address, const std::string& busName, const std::string& path,
               const std::string& interfaceXml)
        : context_(Glib::MainContext::create()), vtable_([](auto&&...) {})
    {
        g_main_context_push_thread_default(context_->gobj());
        connection_ = Gio::DBus::Connection::create_for_address_sync(
            address, Gio::DBus::CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                         Gio::DBus::CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
        const auto node = Gio::DBus::NodeInfo::create_for_xml("<node>" + interfaceXml + "</node>");
        connection_->register_object(path, node->lookup_interface(), vtable_);
        g_main_context_pop_thread_default(context_->gobj());
        const auto owned = connection_->call_sync(
            "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            Glib::VariantContainerBase::create_tuple(
                {Glib::Variant<Glib::ustring>::create(busName), Glib::Variant<guint32>::create(4)}),
            "org.freedesktop.DBus");
        Glib::Variant<guint32> result;
        owned.get_child(result, 0);
        if (result.get() != 1)
            throw std::runtime_error("SilentPeer: " + busName + " is owned already");
    }
    ~SilentPeer() { connection_->close_sync(); }
    SilentPeer(const SilentPeer&) = delete;
    SilentPeer& operator=(const SilentPeer&) = delete;

private:
    Glib::RefPtr<Glib::MainContext> context_;
    Gio::DBus::InterfaceVTable vtable_;
    Glib::RefPtr<Gio::DBus::Connection> connection_;
};

}  // namespace quellantest
