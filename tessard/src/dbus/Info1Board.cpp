/*
 * Answers reads of a power board's version and serial number strings. The object path is parsed to
 * a board index, the index picks a status object from the dependencies, and the property name
 * picks the getter. The path is checked before the name, so a bad path with a bad name reports the
 * unknown object.
 */
#include "dbus/Info1Board.hpp"

#include "dbus/Constants.hpp"
#include "dbus/ObjectPath.hpp"

#include <stdexcept>

namespace dbus {

Info1Board::Info1Board(const Dependencies& deps)
    : PropertiesOnlyInterface(deps, names::interfacePrefix + ".Info1.Board",
                readOnlyProperty("SoftwareVersion", "s", ChangeSignal::NotSent) +
                    readOnlyProperty("HardwareVersion", "s", ChangeSignal::NotSent) +
                    readOnlyProperty("SerialNumber", "s", ChangeSignal::NotSent))
{
}

Glib::VariantBase Info1Board::onGetProperty(Glib::VariantBase&, const Glib::ustring&, const Glib::ustring& objectPath,
                                            const Glib::ustring& propertyName)
{
    PowerBoardManager::PowerBoardStatus* board = nullptr;
    try {
        const ObjectPathIndices indices = parseObjectPath(objectPath);
        // The empty text goes nowhere: the catch below replaces this exception with the
        // unknown-object error, as it does for an index that at() rejects.
        if (!indices.hasPowerBoard)
            throw std::runtime_error("");
        board = dependencies.powerBoardStatus.at(indices.powerBoardIndex);
    } catch (const std::exception&) {
        throw unknownObjectError(objectPath);
    }
    if (!board)
        throw unknownObjectError(objectPath);

    if (propertyName == "SoftwareVersion")
        return Glib::Variant<Glib::ustring>::create(board->getSoftwareVersion());
    if (propertyName == "HardwareVersion")
        return Glib::Variant<Glib::ustring>::create(board->getHardwareVersion());
    if (propertyName == "SerialNumber")
        return Glib::Variant<Glib::ustring>::create(board->getSerialNumber());
    throw unknownPropertyError(propertyName);
}

}  // namespace dbus
