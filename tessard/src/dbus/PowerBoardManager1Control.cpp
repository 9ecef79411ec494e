/*
 * Carries out the first-generation board commands on the core. A call is first given an execution
 * mode by its name and, for Reboot, its argument; onMethodCall then finds the board from the
 * object path and runs the command. The reply is made after the core call returns, so an exception
 * on the way leaves the caller with an error instead of an empty reply.
 */
#include "dbus/PowerBoardManager1Control.hpp"

#include "dbus/BoardCommands.hpp"
#include "dbus/Constants.hpp"
#include "dbus/PathTargets.hpp"

namespace dbus {

PowerBoardManager1Control::PowerBoardManager1Control(const Dependencies& deps)
    : MethodsOnlyInterface(deps, names::interfacePrefix + ".PowerBoardManager1.Control",
                           "   <method name='SetPowerLimitation'>\n"
                           "    <arg type='i' name='limit' direction='in'/>\n"
                           "    <arg type='u' name='unit' direction='in'/>\n"
                           "    <arg type='a{sv}' name='infos' direction='in'/>\n"
                           "   </method>\n"
                           "   <method name='Reboot'>\n"
                           "    <arg type='u' name='kind' direction='in'/>\n"
                           "   </method>\n"
                           "   <method name='ChangeAvailability'>\n"
                           "    <arg type='u' name='state' direction='in'/>\n"
                           "   </method>\n"
                           "   <method name='skipRandomDelay'/>\n")
{
}

Interface::Execution PowerBoardManager1Control::executionOf(const Glib::ustring& methodName,
                                                            const Glib::VariantContainerBase& parameters) const
{
    // Reboot is the one method whose mode depends on its argument, since some kinds need a thread
    // of their own.
    if (methodName == "Reboot")
        return commands::rebootExecution(parameters);
    if (methodName == "ChangeAvailability" || methodName == "skipRandomDelay")
        return Execution::Serial;
    // Reached by SetPowerLimitation and unknown names, which end in an error without calling the
    // core.
    return Execution::OnLoop;
}

Glib::VariantContainerBase PowerBoardManager1Control::onMethodCall(const Glib::ustring&,
                                                                   const Glib::ustring& objectPath,
                                                                   const Glib::ustring& methodName,
                                                                   const Glib::VariantContainerBase& parameters)
{
    // A path that names a board must find its entry in the per-board list; it does not fall back
    // to chargingServices, which serves the container path only. The board is resolved before the
    // method name is looked at, so an unknown object is reported first, even for
    // SetPowerLimitation.
    Charging::Charging_PowerBoardServices& board =
        namesBoard(objectPath) ? boardEntryOf(dependencies.chargingServicesPerBoard, objectPath)
                                                  : existing(dependencies.chargingServices, objectPath);
    // Throwing gives the client a clear refusal; an empty reply would look as if the limit had
    // been set.
    if (methodName == "SetPowerLimitation")
        throw Gio::DBus::Error(Gio::DBus::Error::NOT_SUPPORTED,
                               "SetPowerLimitation is not supported: UpdateChargingLimitations of " +
                                   names::interfacePrefix + ".PowerBoardManager2.PowerBoard sets limits");
    // The argument is evaluated before the call, so a state that availabilityState refuses with an
    // exception never reaches the board.
    if (methodName == "ChangeAvailability")
        board.changeAvailability(commands::availabilityState(parameters));
    else if (methodName == "Reboot")
        board.reboot(commands::uintArgument(parameters, 0));
    else if (methodName == "skipRandomDelay")
        board.skipRandomisedDelay();
    else
        throw unknownMethodError(methodName);
    return commands::emptyReply();
}

}  // namespace dbus
