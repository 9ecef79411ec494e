/*
 * Serves the length of the power board list as one read-only number on a single manager path.
 */
#include "dbus/Info1ManagerPowerBoard.hpp"

#include "dbus/Constants.hpp"

#include <cstdint>

namespace dbus {

Info1ManagerPowerBoard::Info1ManagerPowerBoard(const Dependencies& deps)
    : PropertiesOnlyInterface(deps, names::interfacePrefix + ".Info1.Manager.PowerBoard",
                readOnlyProperty("NumberOfPowerBoards", "u", ChangeSignal::NotSent))
{
}

Glib::VariantBase Info1ManagerPowerBoard::onGetProperty(Glib::VariantBase&, const Glib::ustring&,
                                                        const Glib::ustring& objectPath,
                                                        const Glib::ustring& propertyName)
{
    // The path is compared whole, without parsing, so any other path gets the unknown-object
    // error, even when the property name is wrong too.
    if (objectPath != names::manager2Path)
        throw unknownObjectError(objectPath);
    if (propertyName != "NumberOfPowerBoards")
        throw unknownPropertyError(propertyName);
    // Null entries count as well: a list of two with one null gives 2.
    return Glib::Variant<std::uint32_t>::create(static_cast<std::uint32_t>(dependencies.powerBoardStatus.size()));
}

}  // namespace dbus
