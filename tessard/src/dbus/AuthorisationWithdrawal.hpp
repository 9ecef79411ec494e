#pragma once

#include <giomm/dbusconnection.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace dbus {

// tessard's one way to have gatewarden withdraw its authorisation of a board
// (reboot kind 2 stops the session and resets the board: a car there must
// not stay authorised): an act on a peer that must take effect.
//
// ask() starts a withdrawal: RemoteDeauthorization of
// com.kovanta.Authorization1.Management, asynchronous, asked again after a
// back-off (framework's Backoff, 1 s doubling up to 1 min by default, reset
// at each ask()) until gatewarden has answered a call and reports 0 for the
// board: the status as tessard follows it (`status`, of gatewarden's present
// owner or its last), looked at when the call is answered, when
// statusReported() says it changed and before each further try. A failed
// call (gatewarden away, refusing, or not answering within the time-out) is
// logged, at warning the first time in a row and at debug again, and asked
// again. A 0 reported after the first answered call ends the withdrawal, so
// a tap that gatewarden takes afterwards is left alone.
//
// The calls go through tessard's one lane of calls to gatewarden
// (framework/dbus/PeerLane.hpp), as a wish keyed by the board: the
// authorisation of the board that gatewarden is to withdraw. One call at a
// time: a call without an answer within the time-out counts as failed but
// stays in the lane until gatewarden answers or leaves the bus (which
// answers it then); no call goes out beside it, and its answer counts the
// moment it comes ("gatewarden answered the withdrawal after <n> ms",
// info). The bus keeps a slot of tessard's connection for every call until
// the callee answers, so a gatewarden that hangs costs tessard one call,
// however long it hangs (and the lane holds tessard's calls to gatewarden to
// its bound in any case).
//
// Every call is asynchronous: the main loop never waits for gatewarden.
// Threads: construct, use and destroy on the thread whose thread-default
// main context runs the calls (tessard's main loop); ask() from any thread.
// No callback runs once the destructor has begun.
class AuthorisationWithdrawal {
public:
    struct Settings {
        // How long a call waits for gatewarden before it counts as failed
        // (it stays in flight until gatewarden answers).
        std::chrono::milliseconds timeout{5000};
        // The waits between the tries.
        std::chrono::milliseconds firstRetry{1000};
        std::chrono::milliseconds longestRetry{60000};
        // Default: the process's shared system-bus connection.
        Glib::RefPtr<Gio::DBus::Connection> connection;
        // The power board (counted from 1) whose authorisation is withdrawn:
        // the key of the wish.
        unsigned board = 1;
    };
    // gatewarden's ChargingAuthStatus of the board as tessard follows it;
    // none while not known. Asked on the main loop's thread; must not wait.
    using Status = std::function<std::optional<std::uint32_t>()>;

    // `withdrawn` hears the end of each withdrawal (main loop's thread; it
    // must not wait). A call without a bus fails as gatewarden's refusal
    // would, and is asked again.
    AuthorisationWithdrawal(Status status, std::function<void()> withdrawn, Settings settings);
    // Stops: no call comes afterwards, and the answer of one in the lane is
    // dropped.
    ~AuthorisationWithdrawal();
    AuthorisationWithdrawal(const AuthorisationWithdrawal&) = delete;
    AuthorisationWithdrawal& operator=(const AuthorisationWithdrawal&) = delete;

    // Starts a withdrawal (again: the back-off starts afresh): a call now,
    // or right after the one in flight. Any thread; returns at once.
    void ask();
    // gatewarden's status of the board as tessard follows it has changed
    // (main loop's thread): a 0 after an answered call ends the withdrawal.
    void statusReported();
    // Whether a withdrawal lasts (main loop's thread).
    bool lasts() const;

    // What happened so far, for tests.
    struct Counts {
        unsigned calls = 0;     // RemoteDeauthorization calls made
        unsigned failures = 0;  // calls that failed (or passed the time-out)
    };
    Counts counts() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace dbus
