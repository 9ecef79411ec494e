#pragma once

// dbus::DBusService: lumend's D-Bus server, one per process.
//
// It owns the name "com.kovanta.lumend" on the system bus, serves this tree
// (N = the number of power boards given to create):
//
//   /com/kovanta/ChargingManagement1                 com.kovanta.Config1
//   /com/kovanta/ChargingManagement1/PowerBoards     com.kovanta.ChargingManagement1,
//                                                    com.kovanta.ChargingManagement1.Extension
//   /com/kovanta/ChargingManagement1/PowerBoards/n   com.kovanta.ChargingManagement1   (n = 1..N)
//
// registers it when the bus is acquired (in the byte order of the paths: 1,
// 10, 11, 2, ... for many boards), routes every method call to the
// interface object serving the called path and interface, and runs the
// GLib main loop (default main context) on which all of the daemon's D-Bus
// traffic is handled. A method that waits for a peer
// (Interface::waitsForPeer: GetCompositeSchedule reads tessard) runs on a
// call worker instead and is answered from there, so the loop keeps
// answering while tessard is slow.
//
// Error replies, each logged first as "DBus call failed: %s" (error):
//   path not served         UnknownObject    "object path <path> unknown"
//   interface not served    UnknownInterface "interface <name> unknown"
//   Gio::DBus::Error        as thrown
//   anything else           Failed           its text (std::exception::what,
//                                            Glib::Error::what, or "unknown
//                                            exception")
// GDBus answers calls to unregistered paths, unknown members, wrong
// signatures and property reads itself; the dispatcher covers the same
// cases for calls that reach it (callMethod, getProperty).
//
// Unlike the servers of morvend and gatewarden, lumend ends when it loses
// its name or its bus connection, also at start when another process owns
// the name: run() returns and says why.
//
// Use from start-up (main thread):
//   std::shared_ptr<DBusService> service(DBusService::create(deps, n), DBusService::destroy);
//   auto outcome = service->run();   // SIGINT/SIGTERM: a GLib unix signal source calls DBusService::stop
//   (RegistrationFailed: exit 1)
//   service.reset();                 // or at process exit

#include "framework/dbus/ObjectTree.hpp"
#include "framework/CallWorker.hpp"
#include "lumend/src/dbus/Interface.hpp"
#include "lumend/src/dbus/ServiceDependencies.hpp"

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

class DBusService {
public:
    // Why run() returned.
    enum class Outcome {
        Stopped,             // stop() (a signal)
        NameLost,            // another process owns the name, or took it
        ConnectionLost,      // no bus, or the connection to it closed
        RegistrationFailed,  // the object tree could not be registered
    };

    // Creates the process-wide service: the three interface objects, the
    // object tree for `numberOfPowerBoards`, its introspection document
    // (logged at debug priority) and the main loop; then requests the bus
    // name. The name and the objects take effect once run() runs the loop.
    // A second call returns the existing service and ignores its arguments.
    // Throws std::runtime_error "Failed to own name for com.kovanta.lumend"
    // when the name cannot be requested (the service stays).
    static DBusService* create(const ServiceDependencies& dependencies, unsigned numberOfPowerBoards);

    // The process-wide service, or null.
    static DBusService* instance();

    // Whether another process owns "com.kovanta.lumend" now (the framework's
    // ownerNow, answered within `timeout_ms`). False when the bus cannot
    // be reached or does not answer: create() then finds that out itself.
    // Start-up asks before it loads its state, so that a second instance
    // ends before it reads or writes the files of the one that serves.
    static bool ownedElsewhere(int timeout_ms = 5000);

    // Runs the main loop on the calling thread until the name is ours
    // (true) or the service has ended first (false; run() then returns the
    // reason at once). Start-up creates the service only once its stored
    // state is loaded, so every call the loop serves meanwhile finds it in
    // place; it starts the evaluation only after this returned true, so that
    // an instance that lost the name to another sends nothing to the boards.
    bool waitForName();

    // Runs the main loop on the calling thread ("Starting dbus mainloop
    // ...") until stop(), the loss of the name or of the connection, or a
    // failed registration ends it. When that happened before, it returns
    // at once.
    Outcome run();

    // Quits the main loop of the service ("Stopping dbus mainloop ...");
    // "Mainloop not running ..." and nothing else without a service. Any
    // thread, but not a POSIX signal handler (use a GLib unix signal source).
    static void stop();

    // Answers the calls still on the worker (a call waiting for a peer
    // delays it), unregisters the objects, sends what is queued on the
    // connection, releases the name, deletes the interfaces and the service.
    // Call after run() has returned; null and a second call do nothing (the
    // argument is not used: the process-wide service is meant).
    static void destroy(DBusService* service);

    // --- The dispatcher (main-loop thread; public for tests) ---

    // Calls `action` with the interface serving `interfaceName` on
    // `objectPath`; throws UnknownObject "object path <path> unknown" or
    // UnknownInterface "interface <name> unknown". What `action` throws
    // passes unchanged.
    void dispatchToInterface(const Glib::ustring& objectPath, const Glib::ustring& interfaceName,
                             const std::function<void(framework::dbus::Interface&)>& action) const;

    // One method call as the bus delivers it, logged ("Call Method: ...",
    // "returning: %s"): the reply values, or a thrown Gio::DBus::Error that
    // is the error reply (see the table above).
    Glib::VariantContainerBase callMethod(const Glib::ustring& sender, const Glib::ustring& objectPath,
                                          const Glib::ustring& interfaceName, const Glib::ustring& methodName,
                                          const Glib::VariantContainerBase& parameters) const;

    // One property read: the value, or a thrown Gio::DBus::Error (lumend
    // serves no property: UnknownProperty "property <name> unknown").
    Glib::VariantBase getProperty(const Glib::ustring& sender, const Glib::ustring& objectPath,
                                  const Glib::ustring& interfaceName, const Glib::ustring& propertyName) const;

    // The introspection document from which the objects are registered.
    const Glib::ustring& introspectionXml() const { return xml_; }
    const framework::dbus::ObjectTable& objects() const { return tree_.objects(); }
    // Registered (path, interface) pairs; main-loop thread.
    std::size_t registrationCount() const { return registrationIds_.size(); }

private:
    DBusService(const ServiceDependencies& dependencies, unsigned numberOfPowerBoards);
    ~DBusService();
    DBusService(const DBusService&) = delete;
    DBusService& operator=(const DBusService&) = delete;

    void buildObjectTree();
    void requestName();
    void onBusAcquired(const Glib::RefPtr<Gio::DBus::Connection>& connection, const Glib::ustring& name);
    void onNameAcquired(const Glib::RefPtr<Gio::DBus::Connection>& connection, const Glib::ustring& name);
    void onNameLost(const Glib::RefPtr<Gio::DBus::Connection>& connection, const Glib::ustring& name);
    void registerObjects(const Glib::RefPtr<Gio::DBus::Connection>& connection);
    void registerObject(const GDBusNodeInfo& node, const Glib::RefPtr<Gio::DBus::Connection>& connection);
    void unregisterObjects();
    void onMethodCall(const Glib::RefPtr<Gio::DBus::Connection>& connection, const Glib::ustring& sender,
                      const Glib::ustring& objectPath, const Glib::ustring& interfaceName,
                      const Glib::ustring& methodName, const Glib::VariantContainerBase& parameters,
                      const Glib::RefPtr<Gio::DBus::MethodInvocation>& invocation);
    void onGetProperty(Glib::VariantBase& value, const Glib::RefPtr<Gio::DBus::Connection>& connection,
                       const Glib::ustring& sender, const Glib::ustring& objectPath,
                       const Glib::ustring& interfaceName, const Glib::ustring& propertyName);
    void finish(Outcome outcome);
    void runLoop();
    // Whether the call runs on the worker (its interface says it waits for a peer).
    bool waitsForPeer(const Glib::ustring& objectPath, const Glib::ustring& interfaceName,
                      const Glib::ustring& methodName) const;
    // Runs the call and sends its reply or error through `invocation`.
    void answer(const Glib::RefPtr<Gio::DBus::MethodInvocation>& invocation, const Glib::ustring& sender,
                const Glib::ustring& objectPath, const Glib::ustring& interfaceName,
                const Glib::ustring& methodName, const Glib::VariantContainerBase& parameters) const;

    static std::atomic<DBusService*> instance_;

    const ServiceDependencies dependencies_;
    const unsigned numberOfPowerBoards_;
    framework::dbus::ObjectTree tree_;  // owns the interface objects
    Glib::ustring xml_;
    Glib::RefPtr<Gio::DBus::NodeInfo> nodeInfo_;
    std::unique_ptr<Gio::DBus::InterfaceVTable> vtable_;
    Glib::RefPtr<Glib::MainLoop> mainLoop_;
    guint ownerId_ = 0;
    // The connection the objects are registered on (from bus acquired on).
    Glib::RefPtr<Gio::DBus::Connection> connection_;
    std::vector<guint> registrationIds_;  // main-loop thread, and destroy after the loop
    std::unique_ptr<framework::CallWorker> worker_;  // the calls that wait for a peer
    std::atomic<bool> outcomeSet_{false};  // the service has ended
    bool nameAcquired_ = false;             // main-loop thread
    bool waitingForName_ = false;           // main-loop thread
    bool loopStarted_ = false;              // main-loop thread
    std::atomic<Outcome> outcome_{Outcome::Stopped};  // the first cause wins
};

}  // namespace dbus
