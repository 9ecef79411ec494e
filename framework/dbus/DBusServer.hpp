#pragma once

#include "framework/dbus/ObjectTree.hpp"

#include <functional>
#include <giomm/dbusconnection.h>
#include <giomm/dbusintrospection.h>
#include <glibmm/main.h>
#include <memory>
#include <string>
#include <vector>

namespace framework::dbus {

// What differs between the servers of the framework's daemons.
struct ServerSettings {
    // The well-known name, e.g. "com.kovanta.morvend".
    std::string busName;
    // Priority of "Object %s with interface %s registered" (gatewarden: 7).
    int registeredPriority = 6;
    // Whether "Registering DBus object %s and interface %s ..." is logged
    // (priority 7) before each registration (gatewarden: false).
    bool logRegistering = true;
};

// The D-Bus service of a daemon: owns the bus name on the system bus,
// registers every (object path, interface) pair of its object tree when the
// bus is acquired, routes method calls and property reads to the interface
// objects and turns every failure into an error reply. It also owns the
// GLib main loop (default main context) on which all of the daemon's D-Bus
// traffic runs.
//
// Error replies: an unknown path UnknownObject "Object <path> unknown", an
// interface the path lacks UnknownInterface "Interface <name> unknown"; a
// Gio::DBus::Error thrown by an interface is the reply as it stands; any
// other exception (std::exception, Glib::Error, anything) becomes Failed with
// its text. Every failure is logged at priority 3 ("DBus method call failed:
// %s", "DBus get-property failed: %s"). Property writes are refused with
// PropertyReadOnly "Property <name> is read-only".
//
// Losing the bus name unregisters the objects and the daemon runs on; when
// the name is acquired again (e.g. a second instance that waited in the
// queue behind the first), the objects are registered again.
class DBusServer {
public:
    // Builds the introspection document of `tree` and parses it (a parse
    // error propagates as Glib::MarkupError); creates the main loop, not
    // running. Requests no name yet.
    DBusServer(ServerSettings settings, ObjectTree tree);
    // Unregisters the objects, releases the name, quits the loop. Never throws.
    ~DBusServer();
    DBusServer(const DBusServer&) = delete;
    DBusServer& operator=(const DBusServer&) = delete;

    // The callback run on the main-loop thread each time the name is
    // acquired (the daemon subscribes to its peers there). Call before run.
    void setOnNameAcquired(std::function<void()> callback);

    // Requests the name and runs the main loop on the calling thread until
    // stop() (or a failed registration) quits it. Throws std::runtime_error
    // "Failed to acquire service name <name>" when the request yields no id.
    void run();

    // Quits the main loop when it runs ("Exiting DBusServer ...", priority
    // 7); otherwise does nothing. Any thread, but not a POSIX signal handler
    // (route SIGTERM and SIGINT through g_unix_signal_add).
    void stop();

    // The interface serving `interfaceName` on `objectPath`; throws the
    // UnknownObject or UnknownInterface error.
    Interface& findInterface(const std::string& objectPath, const std::string& interfaceName) const;

    // The introspection document: "<node>\n", then per path in byte-wise
    // order "<node name='<path>'>\n", the fragments of its interfaces in
    // attach order and "</node>\n", then "</node>".
    const Glib::ustring& introspectionXml() const { return xml_; }
    static Glib::ustring buildIntrospectionXml(const ObjectTable& objects);

    // Number of registered (path, interface) pairs; main-loop thread only.
    size_t registrationCount() const { return registrationIds_.size(); }

private:
    void onBusAcquired(const Glib::RefPtr<Gio::DBus::Connection>& connection, const Glib::ustring& name);
    void onNameAcquired(const Glib::RefPtr<Gio::DBus::Connection>& connection, const Glib::ustring& name);
    void onNameLost(const Glib::RefPtr<Gio::DBus::Connection>& connection, const Glib::ustring& name);
    void onMethodCall(const Glib::RefPtr<Gio::DBus::Connection>& connection, const Glib::ustring& sender,
                      const Glib::ustring& objectPath, const Glib::ustring& interfaceName,
                      const Glib::ustring& methodName, const Glib::VariantContainerBase& parameters,
                      const Glib::RefPtr<Gio::DBus::MethodInvocation>& invocation);
    void onGetProperty(Glib::VariantBase& value, const Glib::RefPtr<Gio::DBus::Connection>& connection,
                       const Glib::ustring& sender, const Glib::ustring& objectPath,
                       const Glib::ustring& interfaceName, const Glib::ustring& propertyName);
    // Refuses every property write with PropertyReadOnly: the framework's
    // interfaces serve no writes, also not of a property that their
    // introspection declares readwrite (GDBus would abort on a write handler
    // that fails without an error).
    bool onSetProperty(const Glib::RefPtr<Gio::DBus::Connection>& connection, const Glib::ustring& sender,
                       const Glib::ustring& objectPath, const Glib::ustring& interfaceName,
                       const Glib::ustring& propertyName, const Glib::VariantBase& value);
    bool registerObjects(const Glib::RefPtr<Gio::DBus::Connection>& connection);
    void unregisterObjects();

    ServerSettings settings_;
    ObjectTree tree_;
    Glib::ustring xml_;
    Glib::RefPtr<Gio::DBus::NodeInfo> nodeInfo_;
    std::unique_ptr<Gio::DBus::InterfaceVTable> vtable_;
    Glib::RefPtr<Glib::MainLoop> mainLoop_;
    guint ownerId_ = 0;
    Glib::RefPtr<Gio::DBus::Connection> connection_;  // from bus acquired on; main-loop thread
    std::vector<guint> registrationIds_;              // main-loop thread
    std::function<void()> onNameAcquired_;
};

}  // namespace framework::dbus
