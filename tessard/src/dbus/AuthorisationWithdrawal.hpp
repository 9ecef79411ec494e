#pragma once

#include "interfaces/AuthorizedTag.hpp"

#include <giomm/dbusconnection.h>

#include <chrono>
#include <functional>
#include <memory>

namespace dbus {

// gatewarden's withdrawal of the authorisation of a session before, for a
// vehicle that came in place of another one and waits for an authorisation
// of its own (the hold of PowerBoardManager::ChargerStateLogic).
//
// An act on a peer that must take effect: while the hold lasts it is asked
// again until it has, with a back-off (1 s doubling up to 1 min by default)
// that starts afresh with the next hold. Each try reads the board's
// authorisation at gatewarden (ChargingAuthStatus and AuthorizedTag of
// com.kovanta.Authorization2.State, one GetAll), asks the hold whether that
// is the earlier session's (Hold::wanted, the one condition), and only then
// calls RemoteDeauthorization of com.kovanta.Authorization1.Management. A 0,
// free charging's, or an authorisation of another tag is left alone; the
// hold ends when gatewarden's 0 or the other tag reaches it through the
// listener, and then the tries stop. A failed read or call (gatewarden away,
// refusing, or not answering within the time-out) is logged, at warning the
// first time in a row and at debug again, and tried again.
//
// Every call is asynchronous with a time-out: the main loop never waits for
// gatewarden. Threads: construct, use and destroy on the thread whose
// thread-default main context runs the calls (tessard's main loop); ask()
// from any thread. No callback runs once the destructor has begun.
class AuthorisationWithdrawal {
public:
    // The hold as the core keeps it; both are asked on the main loop's
    // thread and must not wait.
    struct Hold {
        // Whether the hold lasts (a vehicle waits).
        std::function<bool()> lasts;
        // Whether gatewarden's authorisation as read now is to be withdrawn.
        std::function<bool(const Charging::GatewardenAuthorisation& now)> wanted;
    };
    struct Settings {
        // The power board (1-based) whose authorisation is read.
        unsigned board = 1;
        // How long one read or call waits for gatewarden.
        std::chrono::milliseconds timeout{5000};
        // The waits between the tries.
        std::chrono::milliseconds firstRetry{1000};
        std::chrono::milliseconds longestRetry{60000};
        // Default: the process's shared system-bus connection.
        Glib::RefPtr<Gio::DBus::Connection> connection;
    };

    // Throws Glib::Error when there is no bus.
    explicit AuthorisationWithdrawal(Hold hold, Settings settings);
    // Stops: a try in flight is cancelled, none comes afterwards.
    ~AuthorisationWithdrawal();
    AuthorisationWithdrawal(const AuthorisationWithdrawal&) = delete;
    AuthorisationWithdrawal& operator=(const AuthorisationWithdrawal&) = delete;

    // Tries now (unless a try is in flight), and again while the hold lasts.
    // Any thread.
    void ask();

    // What happened so far, for tests.
    struct Counts {
        unsigned reads = 0;     // reads of gatewarden's authorisation made
        unsigned calls = 0;     // RemoteDeauthorization calls made
        unsigned failures = 0;  // reads and calls that failed
    };
    Counts counts() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace dbus
