#pragma once

#include <giomm/dbuserror.h>
#include <glibmm/ustring.h>

// The D-Bus error replies of quellan. Their texts join the word and the name
// without blanks ("ObjectFoounknown"), as quellan's clients know them; the
// daemon framework's builders (framework::dbus), which morvend and
// gatewarden answer with, put blanks between them.
namespace dbus {

// UNKNOWN_OBJECT (41): "Object" + path + "unknown"
Gio::DBus::Error makeUnknownObjectError(const Glib::ustring& objectPath);
// UNKNOWN_INTERFACE (42): "Interface" + name + "unknown"
Gio::DBus::Error makeUnknownInterfaceError(const Glib::ustring& interfaceName);
// UNKNOWN_METHOD (19): "Method" + name + "unknown"
Gio::DBus::Error makeUnknownMethodError(const Glib::ustring& methodName);
// UNKNOWN_PROPERTY (43): "Property" + name + "unknown"
Gio::DBus::Error makeUnknownPropertyError(const Glib::ustring& propertyName);
// INVALID_ARGS (16): "Invalid argument: " + text
Gio::DBus::Error makeInvalidArgumentError(const Glib::ustring& text);

}  // namespace dbus
