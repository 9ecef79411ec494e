/*
 * Passes a reboot request with its kind on to the charging services. The same argument is read
 * twice: executionOf uses it to choose where the call runs, and onMethodCall then hands it to the
 * core.
 */
#include "dbus/PowerBoardManager2.hpp"

#include "dbus/BoardCommands.hpp"
#include "dbus/Constants.hpp"
#include "dbus/PathTargets.hpp"

namespace dbus {

PowerBoardManager2::PowerBoardManager2(const Dependencies& deps)
    : MethodsOnlyInterface(deps, names::interfacePrefix + ".PowerBoardManager2",
                           "   <method name='Reboot'>\n"
                           "    <arg type='u' name='kind' direction='in'/>\n"
                           "   </method>\n")
{
}

Interface::Execution PowerBoardManager2::executionOf(const Glib::ustring& methodName,
                                                     const Glib::VariantContainerBase& parameters) const
{
    // Another method name stays on the loop, because onMethodCall refuses it before it touches the
    // core.
    return methodName == "Reboot" ? commands::rebootExecution(parameters) : Execution::OnLoop;
}

Glib::VariantContainerBase PowerBoardManager2::onMethodCall(const Glib::ustring&, const Glib::ustring& objectPath,
                                                            const Glib::ustring& methodName,
                                                            const Glib::VariantContainerBase& parameters)
{
    if (methodName != "Reboot")
        throw unknownMethodError(methodName);
    // The empty reply is built after reboot has returned, so an exception from the lookup, the
    // argument or the core takes its place.
    existing(dependencies.chargingServices, objectPath).reboot(commands::uintArgument(parameters, 0));
    return commands::emptyReply();
}

}  // namespace dbus
