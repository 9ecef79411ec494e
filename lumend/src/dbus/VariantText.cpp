/*
 * Turns a GVariant into journal text, testing gobj() first because get_type_string() needs a
 * value.
 */
#include "lumend/src/dbus/VariantText.hpp"

namespace dbus {

std::string variantText(const Glib::VariantBase& value, bool typeAnnotated)
{
    if (!value.gobj() || value.get_type_string() == "()")
        return "N/A";
    return value.print(typeAnnotated);
}

}  // namespace dbus
