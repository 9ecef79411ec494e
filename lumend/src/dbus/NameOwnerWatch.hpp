#pragma once

#include <giomm/dbusconnection.h>

#include <functional>
#include <memory>
#include <string>

namespace dbus {

// Follows the owner of a well-known name on the system bus for the peer
// clients of lumend (dbus::Tessard, dbus::Morvend), so that they notice a
// restarted peer.
//
// The handler runs on the thread-default main context of the thread that
// created the watch (the daemon's main loop) with the unique name of each
// new owner. `initial` is true when that owner is the first state the watch
// learnt (the name was owned when watching began); an owner after a vanished
// name or after another owner comes with false. An exception of the handler
// is logged and goes no further. Create and destroy on the main-loop thread.
class NameOwnerWatch {
public:
    using Handler = std::function<void(const std::string& owner, bool initial)>;

    // Starts watching `name` on the process's shared system-bus connection.
    // Throws Glib::Error when the bus cannot be reached.
    NameOwnerWatch(const std::string& name, Handler handler);
    // Stops watching; the handler is not called afterwards.
    ~NameOwnerWatch();

    NameOwnerWatch(const NameOwnerWatch&) = delete;
    NameOwnerWatch& operator=(const NameOwnerWatch&) = delete;

private:
    struct State;
    std::shared_ptr<State> state_;
    unsigned id_ = 0;
};

}  // namespace dbus
