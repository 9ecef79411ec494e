/*
 * Builds the framework's D-Bus error objects, each from a fixed error code and a sentence around
 * the caller's text. The functions return the error and leave the throwing to the caller: throw
 * makeUnknownMethodError("Foo") reaches the peer as "Method Foo unknown". They neither log nor
 * keep state.
 */
#include "framework/dbus/DBusErrors.hpp"

namespace framework::dbus {

Gio::DBus::Error makeUnknownObjectError(const Glib::ustring& objectPath)
{
    return Gio::DBus::Error(Gio::DBus::Error::UNKNOWN_OBJECT, "Object " + objectPath + " unknown");
}

Gio::DBus::Error makeUnknownInterfaceError(const Glib::ustring& interfaceName)
{
    return Gio::DBus::Error(Gio::DBus::Error::UNKNOWN_INTERFACE, "Interface " + interfaceName + " unknown");
}

Gio::DBus::Error makeUnknownMethodError(const Glib::ustring& methodName)
{
    return Gio::DBus::Error(Gio::DBus::Error::UNKNOWN_METHOD, "Method " + methodName + " unknown");
}

Gio::DBus::Error makeUnknownPropertyError(const Glib::ustring& propertyName)
{
    return Gio::DBus::Error(Gio::DBus::Error::UNKNOWN_PROPERTY, "Property " + propertyName + " unknown");
}

Gio::DBus::Error makeInvalidArgumentError(const Glib::ustring& argument)
{
    return Gio::DBus::Error(Gio::DBus::Error::INVALID_ARGS, "Invalid argument: " + argument);
}

}  // namespace framework::dbus
