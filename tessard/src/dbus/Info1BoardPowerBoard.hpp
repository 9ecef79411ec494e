#pragma once

#include "dbus/PropertiesOnlyInterface.hpp"

namespace dbus {

// com.kovanta.Info1.Board.PowerBoard: the board's electrical limits, type
// and number of connectors (read-only), on every board object below both
// managers. NumberOfConnectors is the length of the board's row in
// Dependencies::connectorStatus and never depends on board data.
class Info1BoardPowerBoard : public PropertiesOnlyInterface {
public:
    explicit Info1BoardPowerBoard(const Dependencies& dependencies);

    Glib::VariantBase onGetProperty(Glib::VariantBase& property, const Glib::ustring& sender,
                                    const Glib::ustring& objectPath, const Glib::ustring& propertyName) override;
};

}  // namespace dbus
