#pragma once

// Who owns a well-known name on the bus, followed for as long as the object
// lives: the one way the daemons notice that a peer has started, restarted or
// gone, so that they can hand it their state again (a restarted peer knows
// nothing of what its predecessor was told).
//
// The bus daemon's NameOwnerChanged is subscribed first and the present
// owner asked afterwards (GetNameOwner, or ListNames for a namespace) on the
// same connection, so no change between the two is missed: the bus answers in
// the order it was asked, and a report that repeats the owner already known is
// dropped. A question that the bus answers with an error (other than "no
// owner") is asked again, less and less often, until it is answered: the
// first report of a name waits for that answer (or for a change of its owner).
//
// Threads: the handler runs on the thread-default main context of the thread
// that constructs the follower (a daemon's main loop, or the loop of its D-Bus
// thread); construct and destroy the follower on that thread. An exception of
// the handler is logged and goes no further.

#include <giomm/dbusconnection.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace framework::dbus {

// One report of a follower.
struct NameOwner {
    std::string name;   // the well-known name
    std::string owner;  // its owner's unique name; empty: the name has no owner (any more)
    // True for what the follower learnt first of the name: the owner it had
    // (or, for a single name, that it had none) when the following began. A
    // later owner, a replacement or a vanishing comes with false.
    bool initial = false;
};

// How a follower asks the bus.
struct FollowerSettings {
    // A question for the present owner that fails (a time-out while the bus
    // is busy, a refusal, a limit) is asked again after `firstRetry`, then
    // each time after twice the wait before, at most `longestRetry`, until
    // the bus answers.
    std::chrono::milliseconds firstRetry{250};
    std::chrono::milliseconds longestRetry{8000};
    // Runs on the thread that asks, right after each question for the present
    // owner (GetNameOwner, ListNames) has been handed to the connection;
    // empty: nothing. For tests that change an owner at that moment.
    std::function<void()> asked;
};

class NameOwnerFollower {
public:
    using Handler = std::function<void(const NameOwner&)>;
    using Settings = FollowerSettings;

    // Follows one well-known name. The handler hears first what holds now
    // (owned or not, `initial` true), then every change: a new owner (also one
    // that replaces another at once) and the name's vanishing (empty owner);
    // never the same owner twice in a row. `connection` defaults to the
    // process's shared system-bus connection. Throws Glib::Error when the bus
    // cannot be reached.
    NameOwnerFollower(const std::string& name, Handler handler, Glib::RefPtr<Gio::DBus::Connection> connection = {},
                      Settings settings = {});

    // Follows every well-known name in a namespace ("com.kovanta" covers
    // "com.kovanta.lumend" and "com.kovanta.a.b", not "com.kovantax"): first
    // the names owned now (`initial` true), then the changes of any name as
    // above.
    static std::unique_ptr<NameOwnerFollower> forNamespace(const std::string& prefix, Handler handler,
                                                           Glib::RefPtr<Gio::DBus::Connection> connection = {},
                                                           Settings settings = {});

    // Stops following; the handler is not called afterwards.
    ~NameOwnerFollower();
    NameOwnerFollower(const NameOwnerFollower&) = delete;
    NameOwnerFollower& operator=(const NameOwnerFollower&) = delete;

    // The owner of `name` as last reported; empty while it has none or
    // nothing has been learnt yet. For the single-name follower the argument
    // may be left out. On the constructing thread.
    std::string owner(const std::string& name = {}) const;

private:
    struct State;
    using Connection = Glib::RefPtr<Gio::DBus::Connection>;
    NameOwnerFollower(const std::string& name, bool isNamespace, Handler handler, Connection connection,
                      Settings settings);
    // Asks the bus who owns `name` and reports the answer as initial; asks
    // again after a failure (`failures` so far).
    static void askOwner(const std::shared_ptr<State>& state, const Connection& connection, const std::string& name,
                         unsigned failures = 0);
    // Asks the bus for the names of the namespace and the owner of each.
    static void listNames(const std::shared_ptr<State>& state, const Connection& connection, unsigned failures = 0);
    // After the `failures`-th failed question (from 1) about `what`: runs
    // `again` after the wait of the settings, unless the follower is gone
    // or the connection closed.
    static void askAgain(const std::shared_ptr<State>& state, const Connection& connection, const std::string& what,
                         const Glib::Error& error, unsigned failures, std::function<void()> again);

    std::shared_ptr<State> state_;
    Glib::RefPtr<Gio::DBus::Connection> connection_;
    guint subscription_ = 0;
};

// The owner of `name` now, asked of the bus daemon (GetNameOwner) and
// waited for, at most `timeout_ms`: for a step before the main loop runs
// that must know it at once (a follower reports later, on the loop). Empty
// when the name has no owner. `connection` defaults to the process's shared
// system-bus connection. Throws Glib::Error when the bus cannot be reached
// or does not answer.
std::string ownerNow(const std::string& name, int timeout_ms, Glib::RefPtr<Gio::DBus::Connection> connection = {});

}  // namespace framework::dbus
