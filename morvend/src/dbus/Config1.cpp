#include "dbus/Config1.hpp"

#include "configuration/Morvend1.hpp"
#include "dbus/Names.hpp"
#include "framework/Logger.hpp"
#include "framework/dbus/DBusErrors.hpp"

#include <typeinfo>

namespace morvend::dbus {

namespace {

using Values = framework::configuration::Configuration::Values;

const char* const introspection =
    "<method name='SetConfiguration'>\n"
    "   <arg type='a{sv}' name='configuration' direction='in'/>\n"
    "</method>\n"
    "<method name='GetConfiguration'>\n"
    "   <arg type='as' name='keys' direction='in'/>\n"
    "   <arg type='a{sv}' name='configuration' direction='out'/>\n"
    "</method>\n";

}  // namespace

Config1::Config1(DaemonContext* context)
    : ContextInterface(context, names::config1, introspection),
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
    try {
        if (methodName == "GetConfiguration")
            return getConfiguration(parameters);
        setConfiguration(parameters);
        return {};
    } catch (const std::out_of_range& e) {
        throw framework::dbus::makeInvalidArgumentError(e.what());
    } catch (const std::bad_cast& e) {
        throw framework::dbus::makeInvalidArgumentError(e.what());
    }
}

Glib::VariantContainerBase Config1::getConfiguration(const Glib::VariantContainerBase& parameters) const
{
    Glib::Variant<std::vector<Glib::ustring>> keys;
    parameters.get_child(keys, 0);
    const Values values = context()->configuration->getConfiguration(keys.get());
    return Glib::VariantContainerBase::create_tuple(Glib::Variant<Values>::create(values));
}

void Config1::setConfiguration(const Glib::VariantContainerBase& parameters)
{
    Glib::Variant<Values> values;
    parameters.get_child(values, 0);
    context()->configuration->setConfiguration(values.get());
    delayedSave_.markDirty();  // written 60 s after the last successful call
}

}  // namespace morvend::dbus
