#include "dbus/Config1.hpp"

#include "configuration/Morvend1.hpp"
#include "dbus/Names.hpp"
#include "framework/Logger.hpp"
#include "framework/dbus/Config1.hpp"
#include "framework/dbus/DBusErrors.hpp"

namespace morvend::dbus {

Config1::Config1(DaemonContext* context)
    : ContextInterface(context, names::config1, framework::dbus::config1::introspection()),
      delayedSave_(
          [context] {
              context->configuration->save();  // logs its own outcome; a failed change stays pending there
              return framework::DelayedSave::Outcome::Written;
          },
          std::chrono::milliseconds(saveDelay_ms), framework::DelayedSave::CountFrom::LastChange,
          *context->timerTask)
{
}

Config1::~Config1() = default;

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
    context()->configuration->setConfiguration(framework::dbus::config1::values(parameters));
    delayedSave_.markDirty();  // written 60 s after the last successful call
}

}  // namespace morvend::dbus
