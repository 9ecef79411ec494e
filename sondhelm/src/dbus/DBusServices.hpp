#pragma once

#include "sondhelm/src/dbus/Interface.hpp"

#include <giomm/dbusconnection.h>
#include <giomm/dbusintrospection.h>
#include <glibmm/main.h>
#include <memory>
#include <string>
#include <vector>

namespace dbus::sondhelmlink {

// The D-Bus service of sondhelm: owns "com.kovanta.diagnostics", serves
// /com/kovanta/diagnostics with its interfaces and answers every failure
// with an error reply. Everything runs on the thread that calls run().
class DBusServices {
public:
    static constexpr const char* busName = "com.kovanta.diagnostics";
    static constexpr const char* objectPath = "/com/kovanta/diagnostics";

    // Builds the interfaces on `service` (which must outlive this object)
    // and parses the introspection text; creates the main loop.
    explicit DBusServices(diagnostics::DiagnosticsService& service);
    ~DBusServices();
    DBusServices(const DBusServices&) = delete;
    DBusServices& operator=(const DBusServices&) = delete;

    // Requests the name and serves until the name or the connection is lost
    // or the object cannot be registered, or until stop(). Returns the exit
    // status: 0 when another owner holds the name (this instance never
    // served) or after stop(), 1 when a served name or the connection was
    // lost or registration failed.
    int run();

    // Ends run() with status 0: the orderly stop on SIGTERM or SIGINT. Call
    // on the thread that runs the loop.
    void stop();

    // "<node name='/com/kovanta/diagnostics'>" + the interface elements + "</node>".
    const std::string& introspectionXml() const { return xml_; }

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
    // The interface named `name`; throws UnknownInterface.
    Interface& findInterface(const std::string& name) const;
    void unregisterObjects();
    void quit(int status);

    std::vector<std::unique_ptr<Interface>> interfaces_;
    std::string xml_;
    Glib::RefPtr<Gio::DBus::NodeInfo> nodeInfo_;
    std::unique_ptr<Gio::DBus::InterfaceVTable> vtable_;
    Glib::RefPtr<Glib::MainLoop> mainLoop_;
    guint ownerId_ = 0;
    Glib::RefPtr<Gio::DBus::Connection> connection_;  // from bus acquired on
    std::vector<guint> registrationIds_;
    bool nameOwned_ = false;
    int exitStatus_ = 0;
};

}  // namespace dbus::sondhelmlink
