/*
 * Checks for a null handle first, because the type can be read from a real variant only.
 */
#include "dbus/VariantText.hpp"

namespace dbus {

std::string printedParameters(const Glib::VariantBase& value)
{
    if (!value.gobj() || value.get_type_string() == "()")
        return "N/A";
    return value.print(true);
}

}  // namespace dbus
