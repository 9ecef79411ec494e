#pragma once

// Type-exact reading of the D-Bus values in which peers send charging
// profiles: tuple members by position and a{sv} dictionary entries by key.
//
// A value is taken only with exactly the wanted D-Bus type: no conversion
// between integer types and no unwrapping of a variant nested in the 'v' of
// the dictionary. Every failure is an exception (std::bad_cast for a value of
// another type, std::out_of_range for a missing member); the decoders of the
// profile catch them.

#include <glibmm/variant.h>

#include <optional>
#include <string>

namespace charging::variant {

// Throws std::bad_cast unless `value` holds a value of exactly the D-Bus type
// `type` (e.g. "(uia{sv})").
void requireType(const Glib::VariantBase& value, const char* type);

// The container held by `value`; throws std::bad_cast when it is none.
Glib::VariantContainerBase container(const Glib::VariantBase& value);

// Member `index` of the tuple or array `container`; throws std::out_of_range
// when there is no such member.
Glib::VariantBase child(const Glib::VariantContainerBase& container, gsize index);

// `value` as a T (guint32 for 'u', gint32 for 'i', double for 'd'); throws
// std::bad_cast when its type is another.
template <typename T>
T exact(const Glib::VariantBase& value)
{
    return Glib::VariantBase::cast_dynamic<Glib::Variant<T>>(value).get();
}

// The value stored under `key` in the a{sv} dictionary `dictionary` (the
// first entry when the key occurs twice), unwrapped from its 'v' once;
// empty when the key is absent. Keys are compared exactly.
std::optional<Glib::VariantBase> lookup(const Glib::VariantContainerBase& dictionary, const std::string& key);

// The value under `key` as a T, empty when absent; throws std::bad_cast when
// it is present with another type.
template <typename T>
std::optional<T> optionalEntry(const Glib::VariantContainerBase& dictionary, const std::string& key)
{
    if (auto value = lookup(dictionary, key))
        return exact<T>(*value);
    return std::nullopt;
}

}  // namespace charging::variant
