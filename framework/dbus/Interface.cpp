/*
 * Holds the default behaviour of a served interface, the lookup that finds one in the object
 * table, and the handle for late replies. A derived class that overrides nothing refuses calls and
 * property reads as unknown. answersLater and onMethodCallLater are overridden together, because
 * the server asks the first and then calls the second.
 */
#include "framework/dbus/Interface.hpp"

#include "framework/ExceptionText.hpp"
#include "framework/Logger.hpp"
#include "framework/dbus/DBusErrors.hpp"

namespace framework::dbus {

PendingReply::PendingReply(Glib::RefPtr<Gio::DBus::MethodInvocation> invocation) : invocation_(std::move(invocation))
{
}

void PendingReply::returnValue(const Glib::VariantContainerBase& reply) const
{
    invocation_->return_value(reply);
}

void PendingReply::returnError(std::exception_ptr error) const
{
    // Rethrowing is the way to sort the stored exception by type. The pointer must not be null,
    // which std::rethrow_exception does not allow.
    try {
        std::rethrow_exception(error);
    } catch (const Gio::DBus::Error& e) {
        WALLBOX_LOG(3, "DBus method call failed: %s", e.what().c_str());
        invocation_->return_error(e);
    } catch (...) {
        const std::string text = currentExceptionText();
        WALLBOX_LOG(3, "DBus method call failed: %s", text.c_str());
        invocation_->return_error(Gio::DBus::Error(Gio::DBus::Error::FAILED, text));
    }
}

// xml_ reads the member name_, as the parameter is already moved from; name_ must stay declared
// before xml_.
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

bool Interface::answersLater(const Glib::ustring&) const
{
    return false;
}

void Interface::onMethodCallLater(const Glib::ustring&, const Glib::ustring&, const Glib::ustring& methodName,
                                  const Glib::VariantContainerBase&, PendingReply)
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
    // Scans in attach order, so of two interfaces with the same name on one path the first
    // attached answers.
    for (Interface* interface : object->second) {
        if (interface->getName() == interfaceName)
            return *interface;
    }
    throw makeUnknownInterfaceError(interfaceName);
}

}  // namespace framework::dbus
