/*
 * Maps three parameterless calls onto two core services, one for the charger and the pilot state
 * and one for the board reset. executionOf sends the two commands to the call worker, while the
 * vehicle query is answered on the loop; onMethodCall then picks the service and builds the reply.
 */
#include "dbus/RebootInterface.hpp"

#include "dbus/BoardCommands.hpp"
#include "dbus/Constants.hpp"
#include "dbus/PathTargets.hpp"

namespace dbus {

RebootInterface::RebootInterface(const Dependencies& deps)
    : MethodsOnlyInterface(deps, names::busName + ".Reboot",
                           "   <method name='TriggerPowerBoardReset'/>\n"
                           "   <method name='DisableCharger'/>\n"
                           "   <method name='IsVehicleConnected'>\n"
                           "     <arg type='b' direction='out'/>\n"
                           "   </method>\n")
{
}

Interface::Execution RebootInterface::executionOf(const Glib::ustring& methodName,
                                                  const Glib::VariantContainerBase&) const
{
    // Unknown names fall to the loop as well, where onMethodCall throws at once.
    return methodName == "TriggerPowerBoardReset" || methodName == "DisableCharger" ? Execution::Serial
                                                                                     : Execution::OnLoop;
}

Glib::VariantContainerBase RebootInterface::onMethodCall(const Glib::ustring&, const Glib::ustring& objectPath,
                                                         const Glib::ustring& methodName,
                                                         const Glib::VariantContainerBase&)
{
    // The service is looked up inside the branches because they need different ones; an unknown
    // method therefore fails without a lookup.
    if (methodName == "DisableCharger") {
        existing(dependencies.rebootChargingServices, objectPath).disableChargerNow();
    } else if (methodName == "IsVehicleConnected") {
        const bool connected = existing(dependencies.rebootChargingServices, objectPath).isVehicleConnected();
        // Returns from here because this method declares a boolean result; the two commands run on
        // to the empty reply at the end.
        return Glib::VariantContainerBase::create_tuple(Glib::Variant<bool>::create(connected));
    } else if (methodName == "TriggerPowerBoardReset") {
        existing(dependencies.rebootPowerBoardServices, objectPath).triggerPowerBoardReset();
    } else {
        throw unknownMethodError(methodName);
    }
    return commands::emptyReply();
}

}  // namespace dbus
