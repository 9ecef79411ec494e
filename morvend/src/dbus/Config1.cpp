#include "dbus/Config1.hpp"

#include "configuration/Morvend1.hpp"
#include "dbus/Names.hpp"
#include "framework/Logger.hpp"
#include "framework/Timer.hpp"
#include "framework/TimerTask.hpp"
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

Config1::Config1(DaemonContext* context) : ContextInterface(context, names::config1, introspection) {}

Config1::~Config1()
{
    if (saveTimer_)
        saveTimer_->stop();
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
    restartSaveTimer();
}

void Config1::restartSaveTimer()
{
    if (saveTimer_)
        saveTimer_->stop();
    configuration::Morvend1* configuration = context()->configuration;
    saveTimer_ = std::make_shared<framework::Timer>([configuration] { configuration->save(); }, saveDelay_ms);
    context()->timerTask->startTimer(saveTimer_);
}

}  // namespace morvend::dbus
