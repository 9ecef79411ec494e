/*
 * Turns the OCPP back-end's D-Bus calls into calls on two core services: one for charging and
 * transactions, one for the energy total. The constructor hands the method declarations to the
 * base class, executionOf decides where a call runs, and onMethodCall carries it out. The method
 * names must agree in all three places, as they are matched as plain strings.
 */
#include "dbus/OcppInterface.hpp"

#include "dbus/BoardCommands.hpp"
#include "dbus/Constants.hpp"
#include "dbus/PathTargets.hpp"

namespace dbus {

OcppInterface::OcppInterface(const Dependencies& deps)
    : MethodsOnlyInterface(deps, names::busName + ".Ocpp",
                           "   <method name='EnableCharger'/>\n"
                           "   <method name='DisableCharger'/>\n"
                           "   <method name='NotifyTransactionStopped'/>\n"
                           "   <method name='NotifyTransactionStarted'/>\n"
                           "   <method name='GetChargedEnergyTotal'>\n"
                           "    <arg type='i' name='energy' direction='out'/>\n"
                           "   </method>\n")
{
}

std::int32_t OcppInterface::wattHours(const Units::Energy& energy)
{
    // The fraction is cut off, not rounded down: -5400 Ws is -1.5 Wh and gives -1.
    const auto wh = static_cast<std::int64_t>(static_cast<double>(energy.value) / 3600.0);
    // Going through unsigned types keeps the low 32 bits, so a total beyond the range of i wraps:
    // 2,147,483,648 Wh is sent as -2,147,483,648.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(wh)));
}

Interface::Execution OcppInterface::executionOf(const Glib::ustring& methodName,
                                                const Glib::VariantContainerBase&) const
{
    // An unknown name also gets OnLoop; it is refused later, in onMethodCall.
    return methodName == "EnableCharger" || methodName == "DisableCharger" ? Execution::Serial : Execution::OnLoop;
}

Glib::VariantContainerBase OcppInterface::onMethodCall(const Glib::ustring&, const Glib::ustring& objectPath,
                                                       const Glib::ustring& methodName,
                                                       const Glib::VariantContainerBase&)
{
    // The path does not select a service here. It is passed to existing() only for the error
    // thrown when the service pointer is null, which happens before the core is called.
    if (methodName == "EnableCharger") {
        existing(dependencies.ocppChargingServices, objectPath).enableCharger();
    } else if (methodName == "DisableCharger") {
        existing(dependencies.ocppChargingServices, objectPath).disableCharger();
    } else if (methodName == "NotifyTransactionStarted") {
        existing(dependencies.ocppChargingServices, objectPath).transactionStarted();
    } else if (methodName == "NotifyTransactionStopped") {
        existing(dependencies.ocppChargingServices, objectPath).transactionStopped();
    } else if (methodName == "GetChargedEnergyTotal") {
        const Units::Energy total = existing(dependencies.ocppPowerBoardServices, objectPath).getChargedEnergyTotal();
        // A D-Bus reply is a tuple of its out arguments, so the single value is wrapped as (i).
        // The other methods declare no out argument and share the empty reply at the end.
        return Glib::VariantContainerBase::create_tuple(Glib::Variant<std::int32_t>::create(wattHours(total)));
    } else {
        throw unknownMethodError(methodName);
    }
    return commands::emptyReply();
}

}  // namespace dbus
