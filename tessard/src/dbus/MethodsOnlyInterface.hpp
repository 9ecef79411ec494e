#pragma once

#include "dbus/Interface.hpp"

namespace dbus {

// Base of an interface that declares methods and no property: every
// property read is answered with unknownPropertyError.
class MethodsOnlyInterface : public Interface {
public:
    using Interface::Interface;

    Glib::VariantBase onGetProperty(Glib::VariantBase&, const Glib::ustring&, const Glib::ustring&,
                                    const Glib::ustring& propertyName) final
    {
        throw unknownPropertyError(propertyName);
    }
};

}  // namespace dbus
