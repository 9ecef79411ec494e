#include "dbus/Interface.hpp"

#include "dbus/DBusErrors.hpp"

namespace dbus {

Glib::VariantContainerBase Interface::onMethodCall(const Glib::ustring& /*sender*/, const Glib::ustring& /*objectPath*/,
                                                   const Glib::ustring& method,
                                                   const Glib::VariantContainerBase& /*parameters*/)
{
    throw makeUnknownMethodError(method);
}

Glib::VariantBase Interface::onGetProperty(const Glib::ustring& /*sender*/, const Glib::ustring& /*objectPath*/,
                                           const Glib::ustring& property)
{
    throw makeUnknownPropertyError(property);
}

}  // namespace dbus
