#pragma once

#include "plaqued/src/ConfigFileParser.hpp"

#include <giomm/dbusconnection.h>
#include <giomm/dbusintrospection.h>
#include <glibmm/main.h>
#include <glibmm/variant.h>
#include <memory>
#include <string>
#include <vector>

namespace plaqued::dbus {

// The D-Bus face of plaqued: owns "com.kovanta.plaqued" on the system bus
// and publishes every entry of the list as a property of its object and
// interface. Reads answer the value kept in memory; writes go to the
// backing file first and are announced with PropertiesChanged.
//
// Everything runs on the thread that calls run(), one callback at a time.
class DBusServices {
public:
    static constexpr const char* busName = "com.kovanta.plaqued";

    // Builds and parses the introspection text of the parser's entries
    // (the parser must outlive this object); creates the main loop.
    explicit DBusServices(ConfigFileParser& parser);
    ~DBusServices();
    DBusServices(const DBusServices&) = delete;
    DBusServices& operator=(const DBusServices&) = delete;

    // Requests the bus name and serves until the name or the connection is
    // lost or the objects cannot be registered. Returns the exit status:
    // 0 when another owner holds the name (this instance never served) or
    // after stop(), 1 when a served name or the connection was lost, or
    // registration failed (systemd restarts the unit then).
    int run();

    // Ends run() with status 0: the orderly stop on SIGTERM or SIGINT. Call
    // on the thread that runs the loop.
    void stop();

    // The introspection text: per object one node (the root first, children
    // named with their full path in byte-wise order), per interface one
    // element in the order of first appearance, the properties in list
    // order.
    static std::string generateXMLFile(const std::vector<BoardInfoEntry>& entries);

    // `text` as a value of the D-Bus type `type` ("b", "d", "i", "u", else a
    // string). Throws Gio::DBus::Error (Failed) when the text is not a
    // number of that type or out of its range.
    static Glib::VariantBase toVariant(const std::string& type, const std::string& text);

    // The text stored for a written value: a string as it is, other types as
    // GLib prints them (true, 7, 1.5).
    static std::string toStoredText(const Glib::VariantBase& value);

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
    bool setProperty(const Glib::RefPtr<Gio::DBus::Connection>& connection, const Glib::ustring& sender,
                     const Glib::ustring& objectPath, const Glib::ustring& interfaceName,
                     const Glib::ustring& propertyName, const Glib::VariantBase& value);

    // Index of the entry published as (path, interface, name); throws the
    // UnknownObject, UnknownInterface or UnknownProperty error.
    std::size_t findEntry(const std::string& objectPath, const std::string& interfaceName,
                          const std::string& propertyName) const;
    void registerObjects(const Glib::RefPtr<Gio::DBus::Connection>& connection);
    void unregisterObjects();
    void quit(int status);

    ConfigFileParser& parser_;
    std::string xml_;
    Glib::RefPtr<Gio::DBus::NodeInfo> nodeInfo_;
    std::unique_ptr<Gio::DBus::InterfaceVTable> vtable_;
    Glib::RefPtr<Glib::MainLoop> mainLoop_;
    Glib::RefPtr<Gio::DBus::Connection> systemBus_;   // the shared connection, from run() on
    guint ownerId_ = 0;
    Glib::RefPtr<Gio::DBus::Connection> connection_;  // from bus acquired on
    std::vector<guint> registrationIds_;
    bool nameOwned_ = false;
    int exitStatus_ = 0;
};

}  // namespace plaqued::dbus
