#pragma once

#include <chrono>
#include <functional>

namespace framework::dbus {

// What the bus holds for this process, taken in: asks the bus daemon for its
// id on the process's shared system-bus connection (the one that serves the
// daemon's objects and carries its subscriptions) and calls back when it
// answers. The bus delivers what it has for a connection in order, and GDBus
// hands the method calls and signals it read before that answer to their
// handlers first (each is dispatched on the main loop in the order read, the
// answer after them): so once it comes, every call and signal that was
// waiting at the bus when it was asked, such as those sent to a stopped
// daemon, has reached its handler. Without an answer within `timeout` (a bus
// that is gone or stuck) it calls back all the same, as it does at once
// without a bus. The callback runs on the main context that is the caller's
// thread default. Main-loop thread.
class BusRoundTrip {
public:
    explicit BusRoundTrip(std::chrono::milliseconds timeout = std::chrono::seconds(5)) : timeout_(timeout) {}

    void afterCallsReceived(std::function<void()> then) const;

private:
    const std::chrono::milliseconds timeout_;
};

}  // namespace framework::dbus
