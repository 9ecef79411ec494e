#pragma once

#include <glibmm/variant.h>
#include <string>

namespace dbus {

// A value as the journal shows it (parameters, replies, property values):
// GVariant text with type annotations, or "N/A" when it is empty or an
// empty tuple.
std::string printedParameters(const Glib::VariantBase& value);

}  // namespace dbus
