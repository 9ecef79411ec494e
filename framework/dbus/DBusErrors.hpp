#pragma once

#include <giomm/dbuserror.h>
#include <glibmm/ustring.h>

#include <stdexcept>

// The D-Bus error replies of the daemon framework. GLib sends them under the
// standard D-Bus error names (org.freedesktop.DBus.Error.UnknownObject, ...).
namespace framework::dbus {

// UNKNOWN_OBJECT: "Object <path> unknown"
Gio::DBus::Error makeUnknownObjectError(const Glib::ustring& objectPath);
// UNKNOWN_INTERFACE: "Interface <name> unknown"
Gio::DBus::Error makeUnknownInterfaceError(const Glib::ustring& interfaceName);
// UNKNOWN_METHOD: "Method <name> unknown"
Gio::DBus::Error makeUnknownMethodError(const Glib::ustring& methodName);
// UNKNOWN_PROPERTY: "Property <name> unknown"
Gio::DBus::Error makeUnknownPropertyError(const Glib::ustring& propertyName);
// INVALID_ARGS: "Invalid argument: <text>"
Gio::DBus::Error makeInvalidArgumentError(const Glib::ustring& argument);

// Thrown by an interface's onGetProperty for a property that has no value
// the daemon can stand by now (what it rests on is not known yet): Get
// answers FAILED with the text, GetAll leaves the property out, as a peer's
// reader takes a value it could not read. No failure of the daemon: the
// server logs it at debug.
class PropertyNotKnown : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace framework::dbus
