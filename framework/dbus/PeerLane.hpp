#pragma once

// PeerLane: every call a daemon makes to one peer, in the order asked.
//
// A daemon calls a peer (a well-known bus name) through that peer's one lane,
// whatever the method and the object: the lane carries the calls out in the
// order they were asked, and a hung peer costs it a few calls at the bus,
// however long it hangs.
//
// Why one lane per peer. The bus keeps a slot of the caller's connection for
// every call until the callee answers or leaves (128 per connection on the
// system bus, shared by all calls of the process); a call whose caller gave
// up after its time-out keeps its slot. So a call never gets a time-out of its
// own at the bus (G_MAXINT): the caller's time-out is only how long the
// caller waits, and the call stays in the lane until the peer answers or
// leaves. And a peer that was slow or hung carries out what reached it in the
// order it was sent: were calls of different methods or objects sent and
// joined independently, a stale call could be carried out after a later one
// and undo it, while its caller had been told "done".
//
// The rules:
// - Order. Calls go out in the order they were asked (the bus delivers the
//   messages of one connection to one peer in the order they were sent). A
//   `Wish` goes out only once every call before it that is at the bus has
//   been answered or has passed its time-out (its `Call::timeout`, counted
//   from when it went out), so a healthy peer sees one state change after
//   the other; a `Request` goes out as soon as there is a slot and the calls
//   asked before it have gone out.
// - One wish of a key at a peer that does not answer. A wish also waits
//   while a wish of its key sent before it is unanswered and not lost
//   (below): a peer that hangs gets the first wish of a key and no other of
//   that key, however long it hangs; the later ones wait in the lane and
//   replace each other (see "The latest wish"), so once the peer answers
//   again it gets the latest at once. The wish that was at the peer is
//   carried out when it goes on; nothing takes it back.
// - A lost reply. A wish at the bus past its time-out counts as lost once
//   the peer has answered a call that the lane sent after it: the bus keeps
//   the order of one connection's messages and the peer's loop carries its
//   calls out in that order, so the peer has had it (carried it out, is
//   carrying it out, or dropped it). What shows it: the success of a
//   caller's call, except Introspect and Ping (GDBus answers those on its
//   worker thread, beside the loop), or any answer to the lane's probe.
//   When a wish waits for an unanswered wish past its time-out and no probe
//   sent after that one is at the bus, the lane sends one, in a free slot:
//   org.freedesktop.DBus.Properties.GetAll of the unanswered wish's
//   interface on its object. GDBus dispatches a read of a registered
//   object's properties on the object's main context, in order with its
//   method calls (sd-bus has one loop for all), and the bus policies of
//   the daemons and of systemd let anybody read properties. An error as its answer ends
//   the wait too (logged at warning), though it shows no order: nothing
//   else would. So a reply that never comes holds back the next wish of its
//   key, and the "done" of the wishes after it, for its time-out and then
//   one answer of the probe: a round trip to a peer that answers. A lost
//   wish keeps its slot until its answer comes (its late answer still goes
//   to its callers as below).
// - The bound. At most `Settings::atBus` calls of the lane, its probes
//   among them, are unanswered at the bus; the others wait in the lane. A
//   hung peer therefore costs the daemon `atBus` slots per lane, whatever it
//   asks meanwhile.
// - The latest wish. A `Wish` asserts a state on the peer (a limit, an
//   authorisation, a profile, a withdrawal); its `key` names that state,
//   and a later wish of the same key replaces it entirely. A wish that has not
//   gone out yet is dropped when a wish of its key is asked after it (the new
//   one goes to the end of the lane), so what a hang overtook is never sent,
//   and once the peer answers again it holds the latest wish of every key.
//   A wish stays in the lane when its caller stops waiting (its caller was
//   told it timed out; the peer still gets it, in its place in the order).
// - Joining. A call that is the same call (object, interface, method,
//   parameters, kind, key and reply type) as the newest call still in the
//   lane (not yet handed to its callers) joins it: it sends nothing and is
//   answered with that call's answer. A `Request` also joins any same
//   request not answered yet. Nothing else joins: a call asked after
//   another call of the peer goes out after it.
// - "Done" is true. A caller hears success only when the peer has answered
//   its call, or a later wish of its key with the same parameters that took
//   its place; and a wish's success is handed on only once every wish before
//   it in the lane has been answered or is lost, so nothing earlier can still
//   be carried out after it. The caller of a wish that a different later
//   wish replaced before it went out hears `overtaken` (Gio::Error CANCELLED
//   "Overtaken by a later call of <key>"), never success.
// - A request whose callers have all stopped waiting before it went out (their
//   time-outs passed, or `alive` expired) is dropped unsent: nobody wants its
//   answer any more.
// - A full lane. With `Settings::failWhenFull` a request asked while `atBus`
//   calls are unanswered fails at once (Gio::DBus::Error LIMITS_EXCEEDED "<n>
//   calls to <name> are unanswered"), so a caller can decide without the
//   peer (gatewarden's taps); without it the request waits in the lane. A
//   wish always waits.
// - The peer leaves: the bus answers its calls (NoReply), which ends them.
//   The lane addresses the well-known name, so the next call goes to the next
//   owner: a wish still waiting in the lane goes out in its turn to the next
//   owner, or fails with the bus's error while the name has none. A caller
//   that was told "Timeout was reached" already hears of it only in the
//   asynchronous form, and only of a success (its `take`); the waiting form
//   has returned. The lane retries nothing: a failed call fails its callers,
//   who decide whether to ask again.
// - The connection closes (the bus went away): its calls fail ("The
//   connection is closed"), and so does every call still waiting in the
//   lane; a later call goes out on the next connection.
// - A call that cannot be sent at all (a name, path, interface or method
//   that is none, parameters that are no tuple, a wish without a key) fails
//   at once with Gio::Error INVALID_ARGUMENT.
//
// Threads: the calls go out and are answered on a thread of the framework
// (one for all lanes of the process, with a main context of its own), so
// neither form depends on a main loop of the daemon:
// - the waiting form, call(), blocks the calling thread (a worker's, never a
//   main loop's) until the answer or the caller's time-out;
// - the asynchronous form, ask(), returns at once and hands the outcome to
//   the thread-default main context of the thread that asked (a daemon's
//   main loop), never once `alive` has expired.
// The framework's thread is stopped and joined when the process exits.
// Both may be used on one lane, from any number of threads.
// An answer reaches the asker through the framework's thread, so a signal
// the peer sent after it may be handled first: a reader that also follows
// the peer's change signals does not take an answer asked before a change
// it has handled since, and reads again (morvend's units and issues).

#include <giomm/dbusconnection.h>
#include <glibmm/variant.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace framework::dbus {

class PeerLane {
public:
    struct Settings {
        // The connection the calls go out on; default: the process's shared
        // system-bus connection, taken at each call (a closed one is
        // replaced). Part of the lane's identity (see of()).
        Glib::RefPtr<Gio::DBus::Connection> connection;
        // The most calls of the lane unanswered at the bus at once.
        unsigned atBus = 4;
        // A request asked while `atBus` calls are unanswered fails at once
        // instead of waiting in the lane.
        bool failWhenFull = false;
    };

    // The one lane of `busName` (a well-known name) on the settings'
    // connection in this process: made at the first of() and shared while
    // anybody holds it; `settings` other than the connection count only when
    // it is made.
    static std::shared_ptr<PeerLane> of(const std::string& busName, Settings settings);
    // The same with the default settings (an overload: a default argument
    // cannot be made of this class's nested Settings).
    static std::shared_ptr<PeerLane> of(const std::string& busName);

    enum class Kind {
        // A state asserted on the peer; a later wish of the same key
        // replaces it entirely (see above).
        Wish,
        // A question, or an act that no later call undoes (a read, a scan, a
        // walk, an AuthorizeTag, systemd's GetUnit).
        Request,
    };

    struct Call {
        std::string objectPath;
        std::string interfaceName;
        std::string method;
        Glib::VariantContainerBase parameters;  // empty: no arguments
        Kind kind = Kind::Request;
        // Wish: the state it sets, e.g. "limitation of board 1". Two wishes
        // share a key exactly when the later one's effect replaces all of the
        // earlier one's (UpdateChargingLimitations and
        // RemoveChargingLimitations of one board share one).
        std::string key;
        // The reply's type, e.g. "(a{sv})"; empty: any. A reply of another
        // type is a failure.
        std::string replyType;
        // How long the caller waits for the answer (the call itself waits on,
        // see above); the D-Bus library's default: 25 s.
        std::chrono::milliseconds timeout{25000};
    };

    const std::string& busName() const;

    // The waiting form: asks `call` and waits for its answer, at most its
    // time-out. Returns the reply; throws the Glib::Error of an error reply,
    // of a failed send (no bus, a closed connection), Gio::Error INVALID_DATA
    // for a reply of another type, the `overtaken` and full-lane errors
    // above, and Gio::Error TIMED_OUT "Timeout was reached" once the time-out
    // has passed (the call stays in the lane as the rules say). Never from
    // a thread whose main loop must go on.
    Glib::VariantContainerBase call(const Call& call);

    // The asynchronous form: what became of an ask(), on the thread-default
    // main context of the thread that asked (else the global default one),
    // never once `alive` has expired. No callback lets an exception leave it.
    struct Outcome {
        // The reply (of `replyType`), in time or after the time-out.
        std::function<void(const Glib::VariantContainerBase&)> take;
        // A failure with its text: an error reply, another type, what `take`
        // threw, a failed send, `overtaken`, a full lane, with `overdue`
        // false; or, with `overdue` true, no answer within the time-out
        // ("Timeout was reached"): the call stays in the lane, and its answer
        // still goes to `take` when it comes (a request not sent yet is
        // dropped instead, see above: then only `ended` follows). At most
        // once per ask: an error answered after the time-out is not told.
        std::function<void(const std::string& why, bool overdue)> failed;
        // The call has left the lane (answered, failed, overtaken, dropped,
        // or its peer gone): last, once, after `take` or `failed` of that
        // moment.
        std::function<void()> ended;
    };
    // Asks `call` and returns at once.
    void ask(const Call& call, std::weak_ptr<const void> alive, Outcome outcome);

    // What happened so far, for tests and logs; any thread.
    struct Counts {
        unsigned sent = 0;        // callers' calls that went out to the bus
        unsigned joined = 0;      // asks answered by a call asked before them
        unsigned overtaken = 0;   // wishes replaced before they went out
        unsigned dropped = 0;     // requests dropped unsent (nobody waited)
        unsigned refused = 0;     // requests failed at once in a full lane
        unsigned overdue = 0;     // asks whose time-out passed
        unsigned late = 0;        // calls answered after their first caller's time-out
        unsigned unanswered = 0;  // calls at the bus now, probes included
        unsigned mostUnanswered = 0;  // the most calls at the bus at once so far, probes included
        unsigned waiting = 0;     // calls in the lane that have not gone out
        unsigned probes = 0;      // the lane's probes that went out (see the rules)
        unsigned lost = 0;        // wishes that counted as lost (see the rules)
    };
    Counts counts() const;

    ~PeerLane();
    PeerLane(const PeerLane&) = delete;
    PeerLane& operator=(const PeerLane&) = delete;

private:
    struct State;
    explicit PeerLane(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

// `defaults`, or in a build with tests the time-out of
// WALLBOX_PEER_CALL_TIMEOUT_MS (milliseconds, 1 to 86400000) when it is set:
// how long a daemon under test waits for its calls to a peer (lumend's to
// tessard). A text of another shape is logged at warning and ignored; the
// shipped build always takes `defaults`.
std::chrono::milliseconds peerCallTimeoutFromEnvironment(std::chrono::milliseconds defaults);

}  // namespace framework::dbus
