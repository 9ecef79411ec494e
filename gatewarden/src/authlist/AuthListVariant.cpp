/*
 * Converts authorisation entries to the GVariant type a(sa(ua{sv})) and reads one entry's details
 * back from an a{sv} dictionary. Each tag is paired with an array holding one status and its
 * dictionary of optional details. The helpers return floating references, which the enclosing
 * container takes over, so only the outermost value needs an explicit reference.
 */
#include "gatewarden/src/authlist/AuthListVariant.hpp"

#include <memory>
#include <stdexcept>

#include <glib.h>

namespace gatewarden::authlist {
namespace {

struct GFreeDeleter {
  void operator()(gchar* p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

// GVariant strings must be UTF-8; a tag read from a file might not be.
GVariant* newString(const std::string& text) {
  // Invalid bytes are replaced, so such a tag leaves here different from the stored one. The
  // repaired copy is freed on return, as g_variant_new_string makes its own.
  GCharPtr valid(g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size())));
  return g_variant_new_string(valid.get());
}

GVariant* infosOf(const AuthEntry& entry) {
  GVariantBuilder dict;
  // The type is fixed up front, so an entry with neither detail still gives a valid empty
  // dictionary.
  g_variant_builder_init(&dict, G_VARIANT_TYPE_VARDICT);
  if (entry.expiryDate) {
    g_variant_builder_add(&dict, "{sv}", "expiryDate", g_variant_new_uint32(*entry.expiryDate));
  }
  if (entry.parentIdTag) {
    g_variant_builder_add(&dict, "{sv}", "parentIdTag", newString(*entry.parentIdTag));
  }
  return g_variant_builder_end(&dict);
}

std::string typeText(GVariant* value) { return g_variant_get_type_string(value); }

}  // namespace

Glib::VariantBase toAuthListVariant(const std::vector<AuthEntry>& entries) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa(ua{sv}))"));
  for (const AuthEntry& entry : entries) {
    // The @ inserts a ready-made value and takes over its floating reference, so nothing is
    // released here.
    GVariant* statusInfo = g_variant_new("(u@a{sv})", entry.status, infosOf(entry));
    GVariant* statuses = g_variant_new_array(G_VARIANT_TYPE("(ua{sv})"), &statusInfo, 1);
    g_variant_builder_add_value(&list, g_variant_new("(@s@a(ua{sv}))", newString(entry.idTag), statuses));
  }
  // Sinking turns the floating reference into an owned one, and false lets the wrapper adopt it
  // without adding another, which would leak.
  return Glib::VariantBase(g_variant_ref_sink(g_variant_builder_end(&list)), false);
}

// Builds the complete variant just to measure it, so the cost grows with the list.
std::size_t serialisedSize(const std::vector<AuthEntry>& entries) { return toAuthListVariant(entries).get_size(); }

AuthEntry entryFromInfos(const std::string& idTag, std::uint32_t status, const Glib::VariantBase& infos) {
  GVariant* dict = const_cast<GVariant*>(infos.gobj());
  if (dict == nullptr || !g_variant_is_of_type(dict, G_VARIANT_TYPE_VARDICT)) {
    // A null variant is reported as "nothing", because typeText must not be given null.
    throw std::invalid_argument("Invalid infos: expected a{sv}, got " + (dict ? typeText(dict) : std::string("nothing")));
  }
  AuthEntry entry;
  entry.idTag = idTag;
  entry.status = status;
  GVariantIter iter;
  g_variant_iter_init(&iter, dict);
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  // g_variant_iter_loop frees the previous key and value on each turn; an
  // early exit must free the current value itself.
  while (g_variant_iter_loop(&iter, "{&sv}", &key, &value)) {
    // The & in the format only lends the key, so it is copied before the next turn.
    const std::string name = key;
    const bool isExpiry = name == "expiryDate";
    const bool isParent = name == "parentIdTag";
    if ((isExpiry && !g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) ||
        (isParent && !g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))) {
      // The message is built before the unref because it still reads the value's type. Keys other
      // than the two names are skipped whatever their type.
      const std::string message = "Invalid type of " + name + ": " + typeText(value);
      g_variant_unref(value);
      throw std::invalid_argument(message);
    }
    if (isExpiry) {
      entry.expiryDate = g_variant_get_uint32(value);
    } else if (isParent) {
      entry.parentIdTag = g_variant_get_string(value, nullptr);
    }
  }
  return entry;
}

}  // namespace gatewarden::authlist
