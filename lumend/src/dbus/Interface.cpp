/*
 * Gives the served interfaces their fallback behaviour and the pieces they build their
 * introspection text from. A method call or property read that a subclass leaves to this base ends
 * in a thrown Gio::DBus::Error naming the member asked for. The name, XML and error helpers are
 * static and touch no object state, so a subclass can call them while it is still composing the
 * arguments for this constructor.
 */
#include "lumend/src/dbus/Interface.hpp"

#include "lumend/src/dbus/Names.hpp"

namespace dbus {

Interface::Interface(const ServiceDependencies& dependencies, const Glib::ustring& name, const Glib::ustring& body)
    : framework::dbus::Interface(name, body, "  "), dependencies_(dependencies)
{
}

Glib::VariantContainerBase Interface::onMethodCall(const Glib::ustring&, const Glib::ustring&,
                                                   const Glib::ustring& methodName, const Glib::VariantContainerBase&)
{
    throw unknownMethodError(methodName);
}

bool Interface::waitsForPeer(const Glib::ustring&) const { return false; }

Glib::VariantBase Interface::onGetProperty(const Glib::ustring&, const Glib::ustring&,
                                           const Glib::ustring& propertyName)
{
    throw unknownPropertyError(propertyName);
}

Gio::DBus::Error Interface::unknownMethodError(const Glib::ustring& methodName)
{
    return Gio::DBus::Error(Gio::DBus::Error::UNKNOWN_METHOD, "method " + methodName + " unknown");
}

Gio::DBus::Error Interface::unknownPropertyError(const Glib::ustring& propertyName)
{
    return Gio::DBus::Error(Gio::DBus::Error::UNKNOWN_PROPERTY, "property " + propertyName + " unknown");
}

std::string Interface::fullName(const std::string& suffix) { return interfacePrefix + "." + suffix; }

std::string Interface::methodXml(const std::string& name, const std::vector<MethodArgument>& arguments)
{
    // Name, type and direction go in as they stand, without XML escaping, so none may hold a
    // quote, "<" or "&". Without arguments the element is just its opening and closing tags.
    std::string xml = "    <method name='" + name + "'>\n";
    for (const MethodArgument& argument : arguments) {
        xml += "      <arg type='" + argument.type + "' name='" + argument.name + "' direction='" +
               argument.direction + "'/>\n";
    }
    xml += "    </method>\n";
    return xml;
}

}  // namespace dbus
