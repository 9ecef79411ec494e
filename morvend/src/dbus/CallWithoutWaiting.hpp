#pragma once

#include <giomm/dbusconnection.h>
#include <glibmm/main.h>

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
    // How long the caller waits for the answer; the call itself waits on.
    std::chrono::milliseconds timeout{5000};
};

// What became of a call, on the thread-default main context of the thread
// that made it (the main loop); nothing once `alive` has expired (the
// caller is gone).
struct CallOutcome {
    // A reply of the declared type, in time or after the time-out.
    std::function<void(const Glib::VariantContainerBase&)> take;
    // A failure with its text: an error reply, another type, what `take`
    // threw, no bus (then at once), with `overdue` false; or, with `overdue`
    // true, no answer within the time-out ("Timeout was reached"): the call
    // stays in flight, and its answer still goes to `take` when it comes (an
    // error reply after the time-out is logged at debug only). At most once
    // per call.
    std::function<void(const std::string& why, bool overdue)> failed;
    // The call has left the bus (answered, failed, or its peer gone): last,
    // once, after `take` or `failed` of that moment. Until then the caller
    // sends no other call of the same kind: the bus keeps a slot of
    // morvend's connection for every call until the callee answers or
    // leaves, so a call sent anew after each time-out to a peer that hangs
    // would take one more slot each time.
    std::function<void()> ended;
};

// Makes `call` on the process's shared system-bus connection without a
// time-out of its own (G_MAXINT) and returns at once; `outcome` hears what
// became of it (see CallOutcome). No callback lets an exception leave it:
// one thrown by `failed` or `ended` is dropped.
void callWithoutWaiting(const PeerCall& call, std::weak_ptr<const void> alive, CallOutcome outcome);

// The main context where the calling thread's asynchronous calls are
// answered (its thread-default one, else the global default): the time-outs
// of its calls run there too.
Glib::RefPtr<Glib::MainContext> callingContext();

}  // namespace morvend::dbus
