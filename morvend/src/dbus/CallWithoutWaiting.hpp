#pragma once

#include <giomm/dbusconnection.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace morvend::dbus {

// One method call of a peer that the main loop makes without waiting for
// it.
struct PeerCall {
    std::string serviceName;  // a well-known or a unique name
    std::string objectPath;
    std::string interfaceName;
    std::string method;
    Glib::VariantContainerBase parameters;  // empty: no arguments
    std::string replyType;                  // e.g. "(a{sv})"
    std::chrono::milliseconds timeout{5000};
};

// Makes `call` on the process's shared system-bus connection and returns at
// once. When it is done, on the thread-default main context of the calling
// thread (the main loop): nothing when `alive` has expired (its owner is
// gone); a reply of the declared type goes to `take`; a failure (no bus,
// then at once; an error reply, no answer within the time-out, another
// type, what `take` throws) goes to `failed` with its text. Neither
// callback lets an exception leave it: one thrown by `failed` is dropped.
void callWithoutWaiting(const PeerCall& call, std::weak_ptr<const void> alive,
                        std::function<void(const Glib::VariantContainerBase&)> take,
                        std::function<void(const std::string&)> failed);

}  // namespace morvend::dbus
