#pragma once

#include "dbus/PropertiesOnlyInterface.hpp"

namespace dbus {

// com.kovanta.PowerBoardManager1.PowerBoard on every board object below
// manager 1: Temperatures (ad, °C, in the core's order) of that board.
class PowerBoardManager1PowerBoard : public PropertiesOnlyInterface {
public:
    explicit PowerBoardManager1PowerBoard(const Dependencies& dependencies);

    Glib::VariantBase onGetProperty(Glib::VariantBase& property, const Glib::ustring& sender,
                                    const Glib::ustring& objectPath, const Glib::ustring& propertyName) override;
};

}  // namespace dbus
