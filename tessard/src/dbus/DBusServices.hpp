#pragma once

#include "dbus/CallWorkers.hpp"
#include "dbus/ObjectTree.hpp"
#include "interfaces/Dependencies.hpp"

#include <atomic>
#include <functional>
#include <giomm/dbusconnection.h>
#include <giomm/dbusintrospection.h>
#include <giomm/dbusmethodinvocation.h>
#include <glibmm/main.h>
#include <memory>
#include <string>
#include <vector>

namespace dbus {

// The D-Bus server of tessard, one per process. It owns the name
// "com.kovanta.tessard" on the system bus, holds one object of every served
// interface class, registers the object tree when the bus is acquired, runs
// the GLib main loop (default context) on a thread of its own and routes
// every method call and property read to the interface that serves the
// called interface on the called path. Every failure becomes an error reply.
//
// Use from start-up:
//   std::shared_ptr<DBusServices> services(DBusServices::create(deps, {1}), DBusServices::destroy);
//   (SIGINT/SIGTERM: the framework's UnixSignals on the default context, which calls DBusServices::stop)
//   auto outcome = services->run();          // blocks while the loop runs
//   if (outcome == DBusServices::Outcome::RegistrationFailed) ... exit 1
//   services.reset();                        // before the core objects go away
class DBusServices {
public:
    // Why run() returned.
    enum class Outcome {
        Stopped,             // stop() was called (a signal)
        NameLost,            // another process owns the name (or took it)
        ConnectionLost,      // no bus, or the connection to it closed
        RegistrationFailed,  // the objects could not all be registered (logged at priority 2)
    };

    // Creates the process-wide server: the interface objects (which hand
    // their callbacks to the core), the object tree for `connectorsPerBoard`
    // (one entry per power board: its number of connectors) and the parsed
    // introspection document; then asks the system bus for the name. A second
    // call returns the existing server and ignores its arguments. Throws
    // Glib::MarkupError when the document does not parse (nothing survives).
    static DBusServices* create(const Dependencies& dependencies, std::vector<unsigned> connectorsPerBoard);

    // Runs the main loop on a thread of its own and joins it; returns when the
    // loop has ended. Returns at once (Stopped) when stop() came first.
    Outcome run();

    // Ends the main loop; sticky: a stop before run() makes run() return at
    // once. Any thread, but not a POSIX signal handler: route SIGINT and
    // SIGTERM through the framework's UnixSignals. Without a server it only logs.
    static void stop();

    // Releases the name, unregisters the objects, waits for the method calls
    // still running on workers (a call waiting in the core keeps it waiting;
    // calls queued but not started get no reply), deletes the interface
    // objects (which take their callbacks back from the core) and the server.
    // Call after run() has returned and before the core objects are
    // destroyed. Null is ignored.
    static void destroy(DBusServices* services);

    // --- The dispatcher (public for tests; the handlers run on the loop thread) ---

    // Calls `function` with the interface that serves `interfaceName` on
    // `objectPath`; throws UnknownObject "object path <path> unknown" or
    // UnknownInterface "interface <name> unknown".
    void dispatchToInterface(const Glib::ustring& objectPath, const Glib::ustring& interfaceName,
                             const std::function<void(Interface*)>& function) const;

    // The handlers of the shared vtable; they reach the server through the
    // process-wide pointer. A method call that its interface runs off the
    // loop (Interface::executionOf) is answered when the worker is done.
    static void onMethodCall(const Glib::RefPtr<Gio::DBus::Connection>& connection, const Glib::ustring& sender,
                             const Glib::ustring& objectPath, const Glib::ustring& interfaceName,
                             const Glib::ustring& methodName, const Glib::VariantContainerBase& parameters,
                             const Glib::RefPtr<Gio::DBus::MethodInvocation>& invocation);
    // Throws Gio::DBus::Error, which GDBus sends as the error reply of Get.
    static void onGetProperty(Glib::VariantBase& property, const Glib::RefPtr<Gio::DBus::Connection>& connection,
                              const Glib::ustring& sender, const Glib::ustring& objectPath,
                              const Glib::ustring& interfaceName, const Glib::ustring& propertyName);

    // Introspect of org.freedesktop.DBus.Introspectable on every object.
    static void onIntrospect(const Glib::RefPtr<Gio::DBus::Connection>& connection, const Glib::ustring& sender,
                             const Glib::ustring& objectPath, const Glib::ustring& interfaceName,
                             const Glib::ustring& methodName, const Glib::VariantContainerBase& parameters,
                             const Glib::RefPtr<Gio::DBus::MethodInvocation>& invocation);

    // Hands `work` to the ordered call worker (CallWorkers::deliverInOrder):
    // it runs off the loop, after the method calls and the work handed in
    // before it. Any thread; ignored once destroy has begun.
    void deliverInOrder(std::function<void()> work);

    const ObjectTable& objects() const { return objects_; }
    const Glib::ustring& introspectionXml() const { return xml_; }

private:
    DBusServices(const Dependencies& dependencies, std::vector<unsigned> connectorsPerBoard);
    ~DBusServices();
    DBusServices(const DBusServices&) = delete;
    DBusServices& operator=(const DBusServices&) = delete;

    void requestName();
    void onBusAcquired(const Glib::RefPtr<Gio::DBus::Connection>& connection, const Glib::ustring& name);
    void onNameAcquired(const Glib::RefPtr<Gio::DBus::Connection>& connection, const Glib::ustring& name);
    void onNameLost(const Glib::RefPtr<Gio::DBus::Connection>& connection, const Glib::ustring& name);
    void registerObjects(const Glib::RefPtr<Gio::DBus::Connection>& connection);
    void unregisterObjects();
    // Hands the call to a worker when its interface runs it off the loop;
    // whether it did. The worker's answer replies through the invocation.
    bool deferCall(Interface* interface, const Glib::ustring& sender, const Glib::ustring& objectPath,
                   const Glib::ustring& methodName, const Glib::VariantContainerBase& parameters,
                   const Glib::RefPtr<Gio::DBus::MethodInvocation>& invocation);
    void finish(Outcome outcome);

    std::vector<unsigned> connectorsPerBoard_;
    InterfaceMap interfaces_;  // owned; deleted by destroy before the rest
    ObjectTable objects_;
    Glib::ustring xml_;
    Glib::RefPtr<Gio::DBus::NodeInfo> nodeInfo_;
    Glib::RefPtr<Glib::MainLoop> mainLoop_;
    guint ownerId_ = 0;
    // The shared system connection: held from create on, so GIO keeps the
    // one on which exit-on-close was switched off (losing the bus ends the
    // loop through name-lost instead of raising SIGTERM).
    Glib::RefPtr<Gio::DBus::Connection> connection_;
    std::vector<guint> registrationIds_;  // loop thread, and destroy after the loop
    std::unique_ptr<CallWorkers> workers_;  // the calls run off the loop
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> outcomeSet_{false};
    std::atomic<Outcome> outcome_{Outcome::Stopped};  // written once, by the first cause
};

}  // namespace dbus
