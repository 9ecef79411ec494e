#include "dbus/Info1Board.hpp"

#include "dbus/Constants.hpp"
#include "dbus/ObjectPath.hpp"

#include <stdexcept>

namespace dbus {

Info1Board::Info1Board(const Dependencies& deps)
    : PropertiesOnlyInterface(deps, names::interfacePrefix + ".Info1.Board",
                "   <property name='SoftwareVersion' type='s' access='read'/>\n"
                "   <property name='HardwareVersion' type='s' access='read'/>\n"
                "   <property name='SerialNumber' type='s' access='read'/>\n")
{
}

Glib::VariantBase Info1Board::onGetProperty(Glib::VariantBase&, const Glib::ustring&, const Glib::ustring& objectPath,
                                            const Glib::ustring& propertyName)
{
    PowerBoardManager::PowerBoardStatus* board = nullptr;
    try {
        const ObjectPathIndices indices = parseObjectPath(objectPath);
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
