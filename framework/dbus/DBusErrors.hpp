#pragma once

#include <giomm/dbuserror.h>
#include <glibmm/ustring.h>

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

}  // namespace framework::dbus
