#pragma once

#include <glibmm/variant.h>

#include <string>

namespace dbus {

// The GVariant text of `value` for the journal (parameters, replies,
// property values), with or without type annotations; "N/A" when there is
// no value or it is an empty tuple (a call or reply without values).
std::string variantText(const Glib::VariantBase& value, bool typeAnnotated);

}  // namespace dbus
