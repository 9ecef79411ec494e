#pragma once

// A call that a daemon makes to a peer again and again (a limit it hands
// on, a state it asserts anew, a poll) from a thread that waits for the
// answer: however long the peer hangs, it costs one call at the bus.
//
// The bus keeps a slot of the caller's connection for every call until the
// callee answers or leaves: 128 per connection on the system bus, shared by
// every call of the process. A call that its caller gave up on after its
// time-out still holds its slot, so a call sent anew after each time-out to
// a peer that hangs takes one more slot each time, until no call of the
// daemon goes out at all (the bus answers LimitsExceeded).
//
// So the call goes out without a time-out of its own (G_MAXINT), and the
// caller's time-out is only how long call() waits: past it call() throws the
// time-out error that a call of that time-out would give and the call stays
// in flight. Asked again while it is, call() sends nothing: with the same
// parameters it waits for that call's answer, which is its answer (the peer
// carries out the same call once); with other parameters it waits for that
// call to end and then sends its own; both within its own time-out. An
// answer that comes while nobody waits ends the call; it answers no later
// call(), which goes out anew. A peer that leaves the bus has its calls
// answered by the bus (NoReply); the daemons take their names without
// replacement, so a name gets a new owner only once the old one has given
// it up.
//
// Threads: call() from any thread that may wait (a worker's, never the main
// loop's); one at a time per object, a second waits for the first within
// its own time-out. The answer is taken on the thread that waits, from a
// main context of the object's own: nothing depends on a main loop.

#include <giomm/dbusconnection.h>
#include <glibmm/variant.h>

#include <chrono>
#include <memory>
#include <string>

namespace framework::dbus {

class CallInFlight {
public:
    // The method a CallInFlight calls.
    struct Target {
        std::string busName;  // a well-known name
        std::string objectPath;
        std::string interfaceName;
        std::string method;
    };

    // Calls on `connection`; default: the process's shared system-bus
    // connection, taken at each call (a closed one is replaced).
    explicit CallInFlight(Target target, Glib::RefPtr<Gio::DBus::Connection> connection = {});
    // Drops a call in flight: its answer is not waited for (its slot at the
    // bus stays until the peer answers or leaves).
    ~CallInFlight();
    CallInFlight(const CallInFlight&) = delete;
    CallInFlight& operator=(const CallInFlight&) = delete;

    const Target& target() const;

    // Calls the target with `parameters` (empty: none), or joins the call in
    // flight (see above), and waits up to `timeout` for the answer. Returns
    // the reply; throws the Glib::Error of an error reply or of a failed
    // send (no bus, a closed connection), and Gio::Error TIMED_OUT "Timeout
    // was reached" when `timeout` passed without an answer.
    Glib::VariantContainerBase call(const Glib::VariantContainerBase& parameters, std::chrono::milliseconds timeout);

    // What happened so far, for tests and logs; any thread.
    struct Counts {
        unsigned sent = 0;     // calls that went out to the bus
        unsigned joined = 0;   // call()s answered by a call in flight before them
        unsigned overdue = 0;  // call()s whose time-out passed
        unsigned late = 0;     // calls answered after their caller's time-out
    };
    Counts counts() const;
    // Whether a call went out whose answer has not been taken yet (one that
    // came while nobody waited is taken by the next call()).
    bool inFlight() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace framework::dbus
