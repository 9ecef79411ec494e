/*
 * Answers reads of a board's temperatures as an array of numbers, taken from the status entry of
 * the board that the object path names at the moment of the call.
 */
#include "dbus/PowerBoardManager1PowerBoard.hpp"

#include "dbus/Constants.hpp"
#include "dbus/PathTargets.hpp"
#include "dbus/UnitValues.hpp"

namespace dbus {

PowerBoardManager1PowerBoard::PowerBoardManager1PowerBoard(const Dependencies& deps)
    : PropertiesOnlyInterface(deps, names::interfacePrefix + ".PowerBoardManager1.PowerBoard",
                              readOnlyProperty("Temperatures", "ad", ChangeSignal::NotSent))
{
}

Glib::VariantBase PowerBoardManager1PowerBoard::onGetProperty(Glib::VariantBase&, const Glib::ustring&,
                                                              const Glib::ustring& objectPath,
                                                              const Glib::ustring& propertyName)
{
    // The board is looked up before the property name is compared, so an error from the path
    // lookup comes ahead of the one for an unknown name.
    PowerBoardManager::PowerBoardStatus& board = boardEntryOf(dependencies.powerBoardStatus, objectPath);
    if (propertyName != "Temperatures")
        throw unknownPropertyError(propertyName);
    return numbersOf(board.getTemperatures());
}

}  // namespace dbus
