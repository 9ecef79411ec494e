/*
 * Builds the introspection XML and the D-Bus errors that the served interfaces share, and holds
 * the defaults for how a method call is run. A derived class joins readOnlyProperty elements into
 * the body, which the constructor wraps once in the interface element.
 */
#include "dbus/Interface.hpp"

namespace dbus {

// xml_ must read name_, not name, which has been moved from by then; this relies on name_ being
// declared before xml_.
Interface::Interface(const Dependencies& deps, Glib::ustring name, const Glib::ustring& body)
    : dependencies(deps), name_(std::move(name)), xml_("  <interface name='" + name_ + "'>\n" + body + "  </interface>\n")
{
}

Glib::ustring Interface::readOnlyProperty(const char* name, const char* type, ChangeSignal signal)
{
    // The tag is left open here: Sent closes it at once, while NotSent needs it open to hold the
    // annotation as a child.
    const Glib::ustring element = Glib::ustring("   <property name='") + name + "' type='" + type + "' access='read'";
    if (signal == ChangeSignal::Sent)
        return element + "/>\n";
    return element +
           ">\n"
           "    <annotation name='org.freedesktop.DBus.Property.EmitsChangedSignal' value='false'/>\n"
           "   </property>\n";
}

Interface::Execution Interface::executionOf(const Glib::ustring&, const Glib::VariantContainerBase&) const
{
    return Execution::OnLoop;
}

std::string Interface::wishOf(const Glib::ustring&, const Glib::ustring&, const Glib::VariantContainerBase&) const
{
    return {};
}

// Returned, not thrown: the caller writes the throw.
Gio::DBus::Error Interface::unknownMethodError(const Glib::ustring& methodName)
{
    return Gio::DBus::Error(Gio::DBus::Error::UNKNOWN_METHOD, "method " + methodName + " unknown");
}

Gio::DBus::Error Interface::unknownObjectError(const Glib::ustring& objectPath)
{
    return Gio::DBus::Error(Gio::DBus::Error::UNKNOWN_OBJECT, "object " + objectPath + " unknown");
}

Gio::DBus::Error Interface::unknownPropertyError(const Glib::ustring& propertyName)
{
    return Gio::DBus::Error(Gio::DBus::Error::UNKNOWN_PROPERTY, "property " + propertyName + " unknown");
}

}  // namespace dbus
