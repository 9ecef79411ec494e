#pragma once

#include "dbus/Interface.hpp"

namespace dbus {

// Base of an interface that declares properties and no method: every method
// call is answered with unknownMethodError.
class PropertiesOnlyInterface : public Interface {
public:
    using Interface::Interface;

    Glib::VariantContainerBase onMethodCall(const Glib::ustring&, const Glib::ustring&, const Glib::ustring& methodName,
                                            const Glib::VariantContainerBase&) final
    {
        throw unknownMethodError(methodName);
    }
};

}  // namespace dbus
