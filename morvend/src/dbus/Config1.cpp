/*
 * Serves reads and writes of the configuration over D-Bus. onMethodCall logs the call, refuses an
 * unknown method before an unknown object, and runs the chosen handler inside a wrapper for
 * refused arguments. A write takes a snapshot of the old values, applies the new ones and saves
 * them, and puts the snapshot back if the save did not succeed.
 */
#include "dbus/Config1.hpp"

#include "configuration/Morvend1.hpp"
#include "dbus/Names.hpp"
#include "framework/Logger.hpp"
#include "framework/dbus/Config1.hpp"
#include "framework/dbus/DBusErrors.hpp"

#include <stdexcept>
#include <vector>

namespace morvend::dbus {

Config1::Config1(DaemonContext* context)
    : ContextInterface(context, names::config1, framework::dbus::config1::introspection())
{
}

Glib::VariantContainerBase Config1::onMethodCall(const Glib::ustring& sender, const Glib::ustring& objectPath,
                                                 const Glib::ustring& methodName,
                                                 const Glib::VariantContainerBase& parameters)
{
    const Glib::ustring printed = parameters ? parameters.print(true) : Glib::ustring("()");
    WALLBOX_LOG(6, "Method call on %s FROM: %s OBJ: %s METHOD: %s PARAMS: %s", getName().c_str(), sender.c_str(),
                  objectPath.c_str(), methodName.c_str(), printed.c_str());
    if (methodName != "GetConfiguration" && methodName != "SetConfiguration")
        throw framework::dbus::makeUnknownMethodError(methodName);
    if (objectPath != names::rootPath)
        throw framework::dbus::makeUnknownObjectError(objectPath);
    return framework::dbus::config1::refusalsAsInvalidArgs([&]() -> Glib::VariantContainerBase {
        if (methodName == "GetConfiguration")
            return getConfiguration(parameters);
        setConfiguration(parameters);
        // SetConfiguration returns no values, so its reply is an empty container.
        return {};
    });
}

Glib::VariantContainerBase Config1::getConfiguration(const Glib::VariantContainerBase& parameters) const
{
    const auto keys = framework::dbus::config1::keys(parameters);
    return framework::dbus::config1::tuple(context()->configuration->getConfiguration(keys));
}

void Config1::setConfiguration(const Glib::VariantContainerBase& parameters)
{
    configuration::Morvend1& configuration = *context()->configuration;
    const auto values = framework::dbus::config1::values(parameters);
    // What the known keys hold now, to go back to when the change cannot be
    // stored; an unknown key is refused by the change itself.
    std::vector<Glib::ustring> known;
    for (const auto& entry : values) {
        try {
            // Called only for the exception it throws on an unknown key; its result is not used.
            configuration.findItem(entry.first);
            known.push_back(entry.first);
        } catch (const std::out_of_range&) {
        }
    }
    const auto before = configuration.getConfiguration(known);
    // A refused change throws here, before the save, so there is nothing to write or to put back.
    configuration.setConfiguration(values);
    configuration.save();  // logs its outcome
    // The save's result is read from the section itself: one that still counts as changed did not
    // reach the file.
    if (!configuration.isChanged())
        return;
    // If MinimumStatusDuration went from 2 to 10 and the save failed, it is 2 again before the
    // caller gets its error.
    configuration.setConfiguration(before);
    throw Gio::DBus::Error(Gio::DBus::Error::FAILED,
                           "Failed to store configuration " + configuration.filePath());
}

}  // namespace morvend::dbus
