#pragma once

#include "dbus/PropertiesOnlyInterface.hpp"

namespace dbus {

// com.kovanta.Info1.Manager.PowerBoard: NumberOfPowerBoards (u, the length
// of Dependencies::powerBoardStatus), on manager 2 only.
class Info1ManagerPowerBoard : public PropertiesOnlyInterface {
public:
    explicit Info1ManagerPowerBoard(const Dependencies& dependencies);

    Glib::VariantBase onGetProperty(Glib::VariantBase& property, const Glib::ustring& sender,
                                    const Glib::ustring& objectPath, const Glib::ustring& propertyName) override;
};

}  // namespace dbus
