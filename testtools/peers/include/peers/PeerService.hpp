#pragma once

#include "FakeService.hpp"
#include "HeldService.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <giomm/dbuserror.h>
#include <glibmm/variant.h>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace testtools {

// An error answer with any D-Bus error name. A peer's method handler throws
// it to refuse a call the way the real daemon does; a Gio::DBus::Error or a
// std::exception work too (the latter answers
// org.freedesktop.DBus.Error.Failed with its text, as the daemons do).
struct PeerError : std::runtime_error {
    PeerError(std::string errorName, const std::string& message)
        : std::runtime_error(message), name(std::move(errorName))
    {
    }
    std::string name;
};

// One call that a fake peer received, whatever it was answered.
struct PeerCall {
    std::string sender;     // unique name of the caller
    std::string path;
    std::string interface;
    std::string method;
    Glib::VariantContainerBase parameters;  // the argument tuple as sent
    std::chrono::steady_clock::time_point received;
};

// The common ground of the fake peers (FakeTessard, FakeMorvend, FakeLumend,
// FakeGatewarden, FakeQuellan, FakeVigild): a FakeService on the bus with
//   - the objects and interfaces of the real daemon, kept here so that the
//     peer can leave the bus and come back as a new process would (new
//     connection, new unique name, everything served again);
//   - properties that a test sets, announced with PropertiesChanged;
//   - a log of every call received, with its arguments;
//   - per method a way of answering: normally, refused with a named error,
//     after a delay (the peer answers other calls meanwhile), or never.
//
// Every member is thread-safe. Method handlers and delayed answers run on
// the service's own thread. The lifetime rules of FakeService hold: create
// a fake after the PrivateBus, destroy it before.
class PeerService {
public:
    // How often a reply mode applies (refuse(..., 1): the next call only).
    static constexpr unsigned always = std::numeric_limits<unsigned>::max();

    virtual ~PeerService();
    PeerService(const PeerService&) = delete;
    PeerService& operator=(const PeerService&) = delete;

    const std::string& busName() const { return busName_; }

    // --- presence on the bus -------------------------------------------
    // Connects anew, serves every object, sets every property (no signal)
    // and owns the bus name, as a restarted daemon does. No-op when on the
    // bus. Throws std::runtime_error when the name cannot be owned.
    void join();
    // Closes the connection: the name loses its owner, calls still waiting
    // for an answer get NoReply from the bus. Properties, the call log and
    // the reply modes stay for the next join(). No-op when not on the bus.
    void leave();
    // leave() then join(): the name gets a new owner.
    void restart();
    bool onBus() const;
    // The unique name of the present connection; empty when not on the bus.
    std::string uniqueName() const;
    // Returns once the bus has handled everything the peer sent before (its
    // signals are queued for their hearers); nothing when not on the bus.
    void roundTrip() const;

    // --- a hung main loop ---------------------------------------------------
    // The peer's main loop stands still, as a daemon's that hangs (or got
    // SIGSTOP) while it owns its name: it answers nothing, calls and
    // property reads alike, until resume(); what came meanwhile is answered
    // then. Returns once the loop stands still. With `fromJoin` the hang
    // begins with the next join(), before the name is owned, so the new
    // owner answers nothing from its first moment. leave() and the
    // destructor end a hang.
    void hang(bool fromJoin = false);
    void resume();

    // --- reply modes, per method name (on every object and interface) -----
    // Answers calls of `method` with `errorName` and `message` for the next
    // `times` calls (then normally again); the handler does not run, so the
    // call changes nothing.
    void refuse(const std::string& method, const std::string& errorName, const std::string& message,
                unsigned times = always);
    // Answers the next `times` calls of `method` after `delay`, meanwhile
    // answering other calls. The handler runs when the answer is due.
    void delay(const std::string& method, std::chrono::milliseconds delay, unsigned times = always);
    // Never answers the next `times` calls of `method` (held until
    // answerHeldCalls(), leave() or destruction).
    void neverAnswer(const std::string& method, unsigned times = always);
    // Answers `method` normally again.
    void answerNormally(const std::string& method);
    // Answers the held calls of `method` ("" = all) normally now; returns how many.
    std::size_t answerHeldCalls(const std::string& method = {});

    // --- call log -----------------------------------------------------------
    // The calls received so far (of `method` only, when given), in order.
    std::vector<PeerCall> calls(const std::string& method = {}) const;
    std::size_t callCount(const std::string& method = {}) const;
    // Waits until `count` calls of `method` ("" = any) have been received
    // in total; false after `timeout` (with the build's margin: a deadline,
    // testtools/wait/Deadline.hpp).
    bool waitForCalls(const std::string& method, std::size_t count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    // Waits until `predicate` holds for the calls received so far (it runs
    // under the log's lock: it must not call this peer); false after `timeout`
    // (with the build's margin).
    bool waitForCallsWhere(const std::function<bool(const std::vector<PeerCall>&)>& predicate,
                           std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    void clearCalls();

    // --- properties and signals ------------------------------------------
    // Sets a property of a served object and, with `emitChanged` and while
    // on the bus, announces it as the real daemon does: what its interface
    // description says (org.freedesktop.DBus.Property.EmitsChangedSignal:
    // "true" or none: PropertiesChanged (interface, {name: value}, []);
    // "invalidates": (interface, {}, [name]); "false" or "const": no signal),
    // and never for a property the fake declares silent (neverAnnounce).
    // Throws std::invalid_argument when the interface does not declare the
    // property on that object or `value` is not of its declared type (so a
    // fake cannot publish what the daemon never would; use
    // emitPropertiesChanged to send such a signal).
    void setProperty(const std::string& path, const std::string& interface, const std::string& name,
                     const Glib::VariantBase& value, bool emitChanged = true);
    // Sets several properties of one interface and announces those that the
    // daemon announces in one PropertiesChanged (in name order), as a daemon
    // that announces one change of state does; no signal when none is. What
    // the daemon changes with them (withConsequences) is set and announced
    // with them.
    void setProperties(const std::string& path, const std::string& interface,
                       const std::map<std::string, Glib::VariantBase>& values, bool emitChanged = true);
    // Whether setProperty announces a change of `interface`.`name`.
    bool announces(const std::string& interface, const std::string& name) const;
    // Removes a property: Get fails, GetAll leaves it out. No signal.
    void clearProperty(const std::string& path, const std::string& interface, const std::string& name);
    // The value set last; empty when absent.
    Glib::VariantBase property(const std::string& path, const std::string& interface,
                               const std::string& name) const;
    // Emits PropertiesChanged (interface, changed, []) as given, without
    // storing or checking anything (wrong types, unknown names, ...).
    void emitPropertiesChanged(const std::string& path, const std::string& interface,
                               const std::map<std::string, Glib::VariantBase>& changed);
    // Emits any signal from this peer (nothing when not on the bus); returns
    // once the bus has routed it.
    void emitSignal(const std::string& path, const std::string& interface, const std::string& member,
                    const Glib::VariantContainerBase& parameters);

protected:
    // Answers one call normally: the reply tuple (empty: no values). Throw
    // PeerError, Gio::DBus::Error or std::exception to answer with an error.
    // Runs on the service's thread.
    using Handler = std::function<Glib::VariantContainerBase(const PeerCall&)>;

    // Connects nothing yet: the subclass serves its objects, then calls
    // join() (when its options say so) at the end of its constructor.
    PeerService(std::string address, std::string busName);

    // Serves `interfaces` (each "<interface ...>...</interface>" text) on
    // `path`. Call before the first join().
    void addObject(const std::string& path, const std::vector<std::string>& interfaces);
    // The handler of `method` of `interface` on every object. Call before
    // the first join().
    void addMethod(const std::string& interface, const std::string& method, Handler handler);

    // What the real daemon changes with `values` of `interface` on `path`
    // in the same step: `values` with those values added, set and announced
    // with them (in the same PropertiesChanged). setProperties calls it
    // first, on the setter's thread; it may throw std::invalid_argument for
    // a value the daemon derives itself. Default: `values` as given.
    virtual std::map<std::string, Glib::VariantBase> withConsequences(
        const std::string& path, const std::string& interface, std::map<std::string, Glib::VariantBase> values);

    // Marks a property whose real daemon never sends PropertiesChanged
    // although its interface description does not say so: setProperty then
    // announces nothing. Call before the first join().
    void neverAnnounce(const std::string& interface, const std::string& name);

    // Whether `interface` is served on `path` (addObject).
    bool serves(const std::string& path, const std::string& interface) const;

    // Subclasses call leave() in their destructor (before their members go).

private:
    struct Mode {
        enum Kind { Answer, Refuse, Delay, Never } kind = Answer;
        std::string errorName;
        std::string message;
        std::chrono::milliseconds delay{0};
        unsigned remaining = 0;
    };
    struct Held {
        PeerCall call;
        std::shared_ptr<FakeService::PendingReply> reply;
    };
    using PropertyKey = std::tuple<std::string, std::string, std::string>;

    std::shared_ptr<FakeService> service() const;
    void onCall(FakeService& service, const FakeService::Call& call,
                std::shared_ptr<FakeService::PendingReply> reply);
    Mode takeMode(const std::string& method);
    void answer(const PeerCall& call, FakeService::PendingReply& reply) const;
    void checkProperty(const std::string& path, const std::string& interface, const std::string& name,
                       const Glib::VariantBase& value) const;
    // The effective EmitsChangedSignal of a declared property ("true" when
    // not annotated); "false" for a property marked by neverAnnounce.
    std::string changeSignalOf(const std::string& interface, const std::string& name) const;
    void emitChanges(const std::string& path, const std::string& interface,
                     const std::map<std::string, Glib::VariantBase>& changed,
                     const std::vector<std::string>& invalidated);
    void setMode(const std::string& method, Mode mode);

    const std::string address_;
    const std::string busName_;

    mutable std::mutex serviceMutex_;  // guards service_
    std::shared_ptr<FakeService> service_;

    // Holds `service`'s thread until resume() (once: a hang that holds
    // already stays as it is); returns once it stands still.
    void holdThread(FakeService& service);
    std::mutex hangMutex_;  // guards hung_ and hangAtJoin_
    std::unique_ptr<HeldService> hung_;  // of the present service
    bool hangAtJoin_ = false;  // begin a hang with the next join()

    // Set up by the constructors before the first join, read-only after.
    std::map<std::string, std::vector<std::string>> objects_;  // path -> interface XML texts
    std::map<std::string, Glib::RefPtr<Gio::DBus::InterfaceInfo>> interfaceInfos_;  // by interface name
    std::map<std::string, std::set<std::string>> interfacesOf_;  // path -> interface names
    std::map<std::pair<std::string, std::string>, Handler> handlers_;  // (interface, method)
    std::set<std::pair<std::string, std::string>> silent_;  // (interface, property)

    mutable std::mutex mutex_;  // guards properties_, modes_, calls_, held_
    mutable std::condition_variable callArrived_;
    std::map<PropertyKey, Glib::VariantBase> properties_;
    std::map<std::string, Mode> modes_;
    std::vector<PeerCall> calls_;
    std::vector<Held> held_;
};

}  // namespace testtools
