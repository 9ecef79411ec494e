#pragma once

#include "dbus/PropertiesOnlyInterface.hpp"

namespace dbus {

// com.kovanta.Info1.Board: the board's software and hardware version and its
// serial number (all s, read-only), on every board object below both
// managers and on manager 1's "/Hmi" objects (which answer for the board in
// their path).
class Info1Board : public PropertiesOnlyInterface {
public:
    explicit Info1Board(const Dependencies& dependencies);

    Glib::VariantBase onGetProperty(Glib::VariantBase& property, const Glib::ustring& sender,
                                    const Glib::ustring& objectPath, const Glib::ustring& propertyName) override;
};

}  // namespace dbus
