#pragma once

#include <glibmm/variant.h>

#include <string>

namespace dbus {

// The GVariant text of `value` for the journal, with or without type
// annotations; "N/A" when there is no value.
std::string variantText(const Glib::VariantBase& value, bool typeAnnotated);

}  // namespace dbus
