/*
 * Checks and logs the arguments of method calls. argumentAt verifies count and type before it
 * hands a value out; logMethodCall prints the whole tuple, on request through redactStrings, which
 * walks the nested containers recursively and builds a new variant, leaving its input as it was.
 */
#include "gatewarden/src/dbus/MethodCalls.hpp"

#include "framework/dbus/DBusErrors.hpp"
#include "framework/Logger.hpp"
#include "gatewarden/src/util/Utils.hpp"

namespace gatewarden::dbus {

Glib::VariantBase argumentAt(const Glib::VariantContainerBase& parameters, gsize index, const char* name,
                             const char* type) {
  if (!parameters || parameters.get_n_children() <= index) {
    throw framework::dbus::makeInvalidArgumentError(name);
  }
  Glib::VariantBase value;
  parameters.get_child(value, index);
  // The type strings must be equal, nothing is converted: an "i" where "u" is wanted is refused,
  // even if its value would fit.
  if (value.get_type_string() != type) {
    throw framework::dbus::makeInvalidArgumentError(name);
  }
  return value;
}

Glib::VariantBase redactStrings(const Glib::VariantBase& value) {
  GVariant* variant = const_cast<GVariant*>(value.gobj());
  if (variant == nullptr) {
    return value;
  }
  if (g_variant_is_of_type(variant, G_VARIANT_TYPE_STRING)) {
    return Glib::Variant<Glib::ustring>::create(redactIdTag(g_variant_get_string(variant, nullptr)));
  }
  if (!g_variant_is_container(variant)) {
    return value;
  }
  // A dictionary entry has its key as child 0 and its value as child 1. Keeping child 0 leaves
  // property names legible: {"AuthorizedTag": <"12345678">} is shown as {"AuthorizedTag":
  // <"****5678">}.
  const bool dictEntry = g_variant_is_of_type(variant, G_VARIANT_TYPE_DICT_ENTRY);
  GVariantBuilder builder;
  // Starting from the container's own type lets an empty array be rebuilt, as there is no child to
  // infer its type from.
  g_variant_builder_init(&builder, g_variant_get_type(variant));
  const gsize count = g_variant_n_children(variant);
  for (gsize i = 0; i < count; ++i) {
    // The call returns a reference that the caller owns; `false` makes the wrapper take it over
    // instead of adding a second one, which would leak.
    const Glib::VariantBase child(g_variant_get_child_value(variant, i), false);
    const Glib::VariantBase shown = dictEntry && i == 0 ? child : redactStrings(child);
    g_variant_builder_add_value(&builder, const_cast<GVariant*>(shown.gobj()));
  }
  // The builder's result is floating: sinking it gives one owned reference, which the wrapper
  // again takes over.
  return Glib::VariantBase(g_variant_ref_sink(g_variant_builder_end(&builder)), false);
}

void logMethodCall(const Glib::ustring& interfaceName, const Glib::ustring& sender, const Glib::ustring& objectPath,
                   const Glib::ustring& methodName, const Glib::VariantContainerBase& parameters, bool redact) {
  Glib::ustring printed = "N/A";
  if (parameters) {
    printed = redact ? redactStrings(parameters).print(true) : parameters.print(true);
  }
  WALLBOX_LOG(7, "Method call on %s FROM: %s OBJ: %s METHOD: %s PARAMS: %s", interfaceName.c_str(),
                   sender.c_str(), objectPath.c_str(), methodName.c_str(), printed.c_str());
}

}  // namespace gatewarden::dbus
