#include "framework/dbus/Interface.hpp"

#include "framework/dbus/DBusErrors.hpp"

namespace dbusEx {

Interface::Interface(Glib::ustring name, const Glib::ustring& body, const Glib::ustring& indent)
    : name_(std::move(name)), xml_(indent + "<interface name='" + name_ + "'>\n" + body + indent + "</interface>\n")
{
}

Interface::~Interface() = default;

Glib::VariantContainerBase Interface::onMethodCall(const Glib::ustring&, const Glib::ustring&,
                                                   const Glib::ustring& methodName, const Glib::VariantContainerBase&)
{
    throw makeUnknownMethodError(methodName);
}

Glib::VariantBase Interface::onGetProperty(const Glib::ustring&, const Glib::ustring&,
                                           const Glib::ustring& propertyName)
{
    throw makeUnknownPropertyError(propertyName);
}

Interface& findInterface(const ObjectTable& objects, const std::string& objectPath, const std::string& interfaceName)
{
    auto object = objects.find(objectPath);
    if (object == objects.end())
        throw makeUnknownObjectError(objectPath);
    for (Interface* interface : object->second) {
        if (interface->getName() == interfaceName)
            return *interface;
    }
    throw makeUnknownInterfaceError(interfaceName);
}

}  // namespace dbusEx
