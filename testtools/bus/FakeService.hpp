#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <giomm/dbusconnection.h>
#include <giomm/dbuserror.h>
#include <giomm/dbusmethodinvocation.h>
#include <giomm/dbusintrospection.h>
#include <glibmm/main.h>
#include <glibmm/variant.h>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace testtools {

// A stand-in for a peer service on a private bus (fake tessard, gatewarden,
// centrald, systemd, BlueZ, tarnwick, ...).
//
// It has its own connection to the bus and its own thread with its own GLib
// main context, on which it answers method calls and property reads; the test
// drives it from its own thread through the members below, which are all
// thread-safe. The test writes the introspection XML of the objects it
// needs; properties hold what the test set, methods answer through the
// lambdas the test gave.
//
// Lifecycle: construct (connects), serve() objects, set properties and method
// handlers, then ownName() so that the peer appears with everything in place.
// Destruction unregisters everything and closes the connection, so the name
// disappears as if the peer had stopped.
class FakeService {
public:
    // One received method call (also recorded for calls answered with an error).
    struct Call {
        std::string sender;
        std::string path;
        std::string interface;
        std::string method;
        Glib::VariantContainerBase parameters;
    };
    // Answers one call with its reply tuple (an empty container: no values).
    // Throw a Gio::DBus::Error to answer with that error; any other exception
    // is answered with org.freedesktop.DBus.Error.Failed and its text.
    // Runs on the service's thread.
    using MethodHandler = std::function<Glib::VariantContainerBase(const Call&)>;

    // The answer to one call that a deferred handler gives later. Any thread;
    // the first answer counts, later ones are ignored. Dropped without an
    // answer, the call stays unanswered: the caller waits for its time-out,
    // or gets NoReply from the bus once this service leaves it.
    class PendingReply {
    public:
        explicit PendingReply(Glib::RefPtr<Gio::DBus::MethodInvocation> invocation);
        ~PendingReply();
        PendingReply(const PendingReply&) = delete;
        PendingReply& operator=(const PendingReply&) = delete;

        // Answers with the reply tuple (an empty container: no values).
        void returnValue(const Glib::VariantContainerBase& values);
        // Answers with the D-Bus error `errorName` (any valid error name,
        // e.g. "org.freedesktop.DBus.Error.Failed") and its text.
        void returnError(const std::string& errorName, const std::string& message);
        void returnError(const Gio::DBus::Error& error);
        bool answered() const;

    private:
        Glib::RefPtr<Gio::DBus::MethodInvocation> take();

        mutable std::mutex mutex_;  // guards invocation_
        Glib::RefPtr<Gio::DBus::MethodInvocation> invocation_;  // empty once answered
    };
    // Takes one call and answers it through the reply, now or later (see
    // runAfter). Runs on the service's thread; an exception it throws is
    // answered as MethodHandler says, unless the reply was given already.
    using DeferredHandler = std::function<void(const Call&, std::shared_ptr<PendingReply>)>;

    // Connects to the bus at `address`. `busName` is the name that ownName()
    // requests; it may be empty for a client that owns no name.
    FakeService(const std::string& address, std::string busName);
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    // Serves every interface of `introspectionXml` (a <node> document whose
    // top-level <interface> elements are served; child nodes are ignored) on
    // `path`. Throws Glib::Error for bad XML or a pair that is already served.
    void serve(const std::string& path, const std::string& introspectionXml);

    // Stops serving `path` (every interface on it).
    void unserve(const std::string& path);

    // Answers calls of interface.method on `path` ("" = on every path) with
    // `handler`. Calls without handler get
    // org.freedesktop.DBus.Error.UnknownMethod.
    void onMethod(const std::string& path, const std::string& interface, const std::string& method,
                  MethodHandler handler);

    // As onMethod, with a handler that answers through a PendingReply, so
    // the service can answer other calls before this one. It replaces a
    // MethodHandler of the same key and is replaced by one.
    void onMethodDeferred(const std::string& path, const std::string& interface, const std::string& method,
                          DeferredHandler handler);

    // Runs `work` on the service's thread once `delay` has passed and
    // returns at once. Work that is still waiting when the service is
    // destroyed is dropped without running. Exceptions of `work` are
    // reported on stderr and dropped.
    void runAfter(std::chrono::milliseconds delay, std::function<void()> work);

    // Sets a property value; a property never set is absent (Get fails, GetAll
    // leaves it out). With `emitChanged` and `path` served, emits
    // org.freedesktop.DBus.Properties.PropertiesChanged (interface,
    // {name: value}, []) from the service's connection.
    void setProperty(const std::string& path, const std::string& interface, const std::string& name,
                     const Glib::VariantBase& value, bool emitChanged = true);

    // While held, a Get or GetAll is answered only at releaseReads(), with
    // the values as they were when it came (in the order the reads came).
    // A real peer never sends such an older answer after a newer
    // PropertiesChanged; a client whose answers take another thread than
    // its signals (framework/dbus/PeerLane.hpp) can still see them in that
    // order, which a test makes happen with this.
    void holdReads();
    // Sends the held answers; reads are answered at once again.
    void releaseReads();
    // How many reads wait for releaseReads().
    std::size_t heldReads() const;

    // The error that refuses a Set of the property `name`.
    using WriteRefusal = std::function<Gio::DBus::Error(const std::string& name)>;
    // Refuses every Set of a writable property from now on with the error
    // `refusal` makes (e.g. PROPERTY_READ_ONLY, as a daemon that declares a
    // property readwrite but keeps it to itself); by default a Set stores
    // the value and announces it like setProperty.
    void refuseWrites(WriteRefusal refusal);

    // Removes a property value (a later Get fails).
    void clearProperty(const std::string& path, const std::string& interface, const std::string& name);

    // The value last set by the test or by a client's Set; empty when absent.
    Glib::VariantBase property(const std::string& path, const std::string& interface,
                               const std::string& name) const;

    // Emits a signal from this connection (to everyone, or to `destination`
    // only) and returns once the bus has routed it: a test that emits from
    // two services sees the signals arrive in the order of the calls.
    void emitSignal(const std::string& path, const std::string& interface, const std::string& member,
                    const Glib::VariantContainerBase& parameters,
                    const std::string& destination = {});

    // Requests the bus name (no queueing) and returns once it is owned;
    // throws std::runtime_error when the bus refuses it (already owned, or
    // denied by policy).
    void ownName();

    // Releases the bus name.
    void releaseName();

    // The connection's unique name, e.g. ":1.7".
    std::string uniqueName() const;
    const std::string& busName() const { return busName_; }

    // The calls received so far, in order.
    std::vector<Call> calls() const;

    // Waits until a call of `method` has been received (counting earlier
    // ones); false after `timeout` (a deadline, with the build's margin).
    bool waitForCall(const std::string& method,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

    // The service's own connection (e.g. to make raw calls as this peer).
    Glib::RefPtr<Gio::DBus::Connection> connection() const { return connection_; }

private:
    using PropertyKey = std::tuple<std::string, std::string, std::string>;
    using MethodKey = std::tuple<std::string, std::string, std::string>;

    // Runs `work` on the service thread and waits for it (5 s at most, with
    // the build's margin; past it the process aborts).
    void runInService(const std::function<void()>& work);
    void onMethodCall(const Glib::RefPtr<Gio::DBus::Connection>& connection, const Glib::ustring& sender,
                      const Glib::ustring& path, const Glib::ustring& interface,
                      const Glib::ustring& method, const Glib::VariantContainerBase& parameters,
                      const Glib::RefPtr<Gio::DBus::MethodInvocation>& invocation);
    // Get, GetAll and Set of org.freedesktop.DBus.Properties, which GDBus
    // has checked against the introspection.
    void answerProperties(const Glib::ustring& path, const Glib::ustring& method,
                          const Glib::VariantContainerBase& parameters,
                          const Glib::RefPtr<Gio::DBus::MethodInvocation>& invocation);
    // Sends the answer of a Get or GetAll, or keeps it while reads are held.
    // Under mutex_.
    void answerRead(const Glib::RefPtr<Gio::DBus::MethodInvocation>& invocation,
                    const Glib::VariantContainerBase& reply);
    void emitPropertiesChanged(const std::string& path, const std::string& interface,
                               const std::string& name, const Glib::VariantBase& value);
    void pingBus() const;

    std::string busName_;
    Glib::RefPtr<Glib::MainContext> context_;
    Glib::RefPtr<Glib::MainLoop> loop_;
    std::thread thread_;
    Glib::RefPtr<Gio::DBus::Connection> connection_;
    std::unique_ptr<Gio::DBus::InterfaceVTable> vtable_;

    std::map<std::string, std::vector<guint>> registrations_;  // path -> ids; service thread only

    // Guards properties_, readable_, handlers_, deferredHandlers_, calls_,
    // served_, writeRefusal_; held while a property's value is read and its
    // reply sent.
    mutable std::mutex mutex_;
    mutable std::condition_variable callArrived_;
    std::map<PropertyKey, Glib::VariantBase> properties_;
    std::map<std::pair<std::string, std::string>, std::vector<std::string>> readable_;  // (path, interface) -> names
    std::map<MethodKey, MethodHandler> handlers_;
    std::map<MethodKey, DeferredHandler> deferredHandlers_;
    std::vector<Call> calls_;
    std::set<std::string> served_;
    WriteRefusal writeRefusal_;  // empty: writes are stored
    bool holdingReads_ = false;
    // Held reads: the call and its answer as it was when the call came.
    std::vector<std::pair<Glib::RefPtr<Gio::DBus::MethodInvocation>, Glib::VariantContainerBase>> heldReads_;
};

}  // namespace testtools
