/*
 * Runs the common part of signal reception: parse() logs the raw signal, hands it to the
 * subclass's decode(), and stops every exception there. Subclasses call hasChildren() before they
 * read an argument, and offer() uses logHandlerFailure() when a handler throws. So one failing
 * handler is contained in the loop, while a failure in decoding ends the whole signal.
 */
#include "framework/dbus/Signal.hpp"

#include "framework/ExceptionText.hpp"
#include "framework/Logger.hpp"

namespace framework::dbus {

Signal::Signal(Glib::ustring name) : name_(std::move(name)) {}

Signal::Signal(Glib::ustring name, SignalHandlers handlers) : name_(std::move(name)), handlers_(std::move(handlers))
{
}

Signal::~Signal() = default;

void Signal::parse(const Glib::RefPtr<Gio::DBus::Connection>&, const Glib::ustring& senderName,
                   const Glib::ustring& objectPath, const Glib::ustring& interfaceName, const Glib::ustring&,
                   const Glib::VariantContainerBase& parameters)
{
    try {
        // Printing happens inside the try block as well, so a failure to format the arguments is
        // logged like a decoding failure.
        Glib::ustring printed = parameters ? parameters.print(true) : Glib::ustring("N/A");
        WALLBOX_LOG(7, "Signal '%s' received from S: %s OBJ: %s IF: %s PARAMS: %s", name_.c_str(),
                      senderName.c_str(), objectPath.c_str(), interfaceName.c_str(), printed.c_str());
        // A signal without arguments arrives as a null container.
        decode(senderName, objectPath, interfaceName,
               parameters ? parameters : Glib::VariantContainerBase::create_tuple(std::vector<Glib::VariantBase>{}));
    } catch (...) {
        WALLBOX_LOG(3, "Failed to handle signal %s from %s: %s", name_.c_str(), senderName.c_str(),
                      currentExceptionText().c_str());
    }
}

bool Signal::hasChildren(const Glib::VariantContainerBase& parameters, gsize count, Naming naming,
                         const Glib::ustring& senderName, const Glib::ustring& objectPath) const
{
    // The count must match exactly: for an expected 2, both 1 and 3 children are refused, so child
    // indexes below `count` are valid after a true result.
    if (parameters.get_n_children() == count)
        return true;
    if (naming == NameObject)
        WALLBOX_LOG(3, "Invalid signal '%s' from %s OBJ: %s", name_.c_str(), senderName.c_str(), objectPath.c_str());
    else
        WALLBOX_LOG(3, "Invalid signal %s from %s", name_.c_str(), senderName.c_str());
    return false;
}

void Signal::logHandlerFailure() const
{
    // Must run inside a catch block, because the text comes from the exception being handled.
    WALLBOX_LOG(3, "Handler of signal %s failed: %s", name_.c_str(), currentExceptionText().c_str());
}

}  // namespace framework::dbus
