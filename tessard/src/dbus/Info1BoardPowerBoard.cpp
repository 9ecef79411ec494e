/*
 * Answers reads of a power board's electrical limits, type and connector count. The path gives the
 * board index, which selects the status object behind four of the properties; the fifth is counted
 * from the connector table with the same index.
 */
#include "dbus/Info1BoardPowerBoard.hpp"

#include "dbus/Constants.hpp"
#include "dbus/ObjectPath.hpp"

#include <cstdint>

namespace dbus {

// The type letters must match the variants built in onGetProperty, i for std::int32_t and u for
// std::uint32_t; otherwise clients get another type than the introspection declares.
Info1BoardPowerBoard::Info1BoardPowerBoard(const Dependencies& deps)
    : PropertiesOnlyInterface(deps, names::interfacePrefix + ".Info1.Board.PowerBoard",
                readOnlyProperty("MaxCurrentLimit", "i", ChangeSignal::NotSent) +
                    readOnlyProperty("MaxNumberPhases", "u", ChangeSignal::NotSent) +
                    readOnlyProperty("DipSwitch", "i", ChangeSignal::NotSent) +
                    readOnlyProperty("SystemType", "u", ChangeSignal::NotSent) +
                    readOnlyProperty("NumberOfConnectors", "u", ChangeSignal::NotSent))
{
}

Glib::VariantBase Info1BoardPowerBoard::onGetProperty(Glib::VariantBase&, const Glib::ustring&,
                                                      const Glib::ustring& objectPath,
                                                      const Glib::ustring& propertyName)
{
    ObjectPathIndices indices;
    try {
        indices = parseObjectPath(objectPath);
    } catch (const std::exception&) {
        throw unknownObjectError(objectPath);
    }
    if (!indices.hasPowerBoard)
        throw unknownObjectError(objectPath);
    // A board number beyond the list reaches the caller as a range failure.
    PowerBoardManager::PowerBoardStatus* board = dependencies.powerBoardStatus.at(indices.powerBoardIndex);
    // This also covers NumberOfConnectors, which does not use the status object: a null entry
    // hides the connector count too.
    if (!board)
        throw unknownObjectError(objectPath);

    if (propertyName == "MaxCurrentLimit")
        return Glib::Variant<std::int32_t>::create(board->getMaxCurrentLimit().value);
    if (propertyName == "MaxNumberPhases")
        return Glib::Variant<std::uint32_t>::create(board->getMaxNumberPhases());
    if (propertyName == "DipSwitch")
        return Glib::Variant<std::int32_t>::create(board->getDipSwitch().value);
    if (propertyName == "SystemType")
        return Glib::Variant<std::uint32_t>::create(static_cast<std::uint32_t>(board->getSystemType()));
    if (propertyName == "NumberOfConnectors") {
        // A row of two connectors gives 2, an empty row 0. The table is indexed separately from
        // the status list, so at() throws if it has no row for this board.
        const auto& row = dependencies.connectorStatus.at(indices.powerBoardIndex);
        return Glib::Variant<std::uint32_t>::create(static_cast<std::uint32_t>(row.size()));
    }
    throw unknownPropertyError(propertyName);
}

}  // namespace dbus
