/*
 * Gives served interfaces their fallback: a method or property handler that is not overridden
 * throws the matching D-Bus error, which DBusServer passes on as the reply.
 */
#include "dbus/Interface.hpp"

#include "dbus/DBusErrors.hpp"

namespace dbus {

Interface::Interface(const Glib::ustring& name, const Glib::ustring& body)
    : name_(name), xml_("<interface name='" + name + "'>\n" + body + "</interface>\n")
{
}

Glib::VariantContainerBase Interface::onMethodCall(const Glib::ustring& /*sender*/, const Glib::ustring& /*objectPath*/,
                                                   const Glib::ustring& method,
                                                   const Glib::VariantContainerBase& /*parameters*/)
{
    throw makeUnknownMethodError(method);
}

// Config1 and Issues both keep this default, so a property read that reaches them ends here.
Glib::VariantBase Interface::onGetProperty(const Glib::ustring& /*sender*/, const Glib::ustring& /*objectPath*/,
                                           const Glib::ustring& property)
{
    throw makeUnknownPropertyError(property);
}

}  // namespace dbus
