#pragma once

#include <glibmm/ustring.h>
#include <glibmm/variant.h>

// Helpers of the served interfaces' method handlers.

namespace gatewarden::dbus {

// The parameter at `index` of a call, which must have the D-Bus type
// `type`; throws the InvalidArgs error "Invalid argument: <name>" when the
// call has fewer values or the value has another type. (GDBus checks the
// signature of calls that come over the bus; this guards every other caller.)
Glib::VariantBase argumentAt(const Glib::VariantContainerBase& parameters, gsize index, const char* name,
                             const char* type);

// The same, as the plain value of T (guint32, gint32, Glib::ustring, ...).
template <typename T>
T argument(const Glib::VariantContainerBase& parameters, gsize index, const char* name) {
  const Glib::VariantBase value =
      argumentAt(parameters, index, name, Glib::Variant<T>::variant_type().get_string().c_str());
  return Glib::VariantBase::cast_dynamic<Glib::Variant<T>>(value).get();
}

// `value` with every string value redacted like an idTag ("****5678");
// dictionary keys stay as they are. For logging parameters that may hold
// card numbers.
Glib::VariantBase redactStrings(const Glib::VariantBase& value);

// Logs "Method call on %s FROM: %s OBJ: %s METHOD: %s PARAMS: %s" at
// priority 7, the parameters printed with type annotations, their string
// values redacted when `redact` is set.
void logMethodCall(const Glib::ustring& interfaceName, const Glib::ustring& sender, const Glib::ustring& objectPath,
                   const Glib::ustring& methodName, const Glib::VariantContainerBase& parameters, bool redact);

}  // namespace gatewarden::dbus
