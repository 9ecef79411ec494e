#pragma once

#include "dbus/CallbackGuard.hpp"

#include <functional>
#include <giomm/dbusproxy.h>
#include <glibmm/ustring.h>
#include <glibmm/variant.h>
#include <map>
#include <mutex>
#include <vector>

namespace dbus {

// Watches NameOwnerChanged of the bus daemon and calls back when a service
// name gets an owner (or loses it). tessard uses it to renew its peer
// listeners whenever gatewarden, morvend or tarnwick (re)appear. A client
// only: it serves nothing.
//
// Callbacks run on the main-loop thread (the default main context), in
// registration order, each with the service name; one that throws is logged
// and the next one still runs. Destroy the watcher before the objects its
// callbacks use, or after the main loop has stopped.
class DBus {
public:
    using Callback = std::function<void(const Glib::ustring& serviceName)>;

    // Creates a proxy of "org.freedesktop.DBus" at "/org/freedesktop/DBus"
    // on the system bus (synchronously) and follows its signals. Throws
    // Glib::Error when there is no bus.
    DBus();
    virtual ~DBus();
    DBus(const DBus&) = delete;
    DBus& operator=(const DBus&) = delete;

    // Appends `callback` to those called when `serviceName` gets a new owner:
    // it appears, or its owner is replaced by another connection. Any thread.
    void addNameOwnerChangedCallback(const Glib::ustring& serviceName, Callback callback);

    // Appends `callback` to those called when `serviceName` loses its owner.
    void addNameVanishedCallback(const Glib::ustring& serviceName, Callback callback);

    // The handler of the bus daemon's signals (public for tests): reads
    // NameOwnerChanged (name, old owner, new owner); a unique connection name
    // (the name equals one of the owners) and a signal from anyone but the
    // bus daemon are ignored, as are parameters of another type.
    void onNameOwnerChanged(const Glib::ustring& sender, const Glib::ustring& signalName,
                            const Glib::VariantContainerBase& parameters);

private:
    using CallbackMap = std::map<Glib::ustring, std::vector<Callback>>;
    void notify(const CallbackMap& callbacks, const Glib::ustring& serviceName, const char* what);

    mutable std::mutex mutex_;  // guards appeared_ and vanished_
    CallbackMap appeared_;
    CallbackMap vanished_;
    CallbackGuard guard_;  // closed first on destruction
    Glib::RefPtr<Gio::DBus::Proxy> proxy_;
};

}  // namespace dbus
