/*
 * Checks a value's type or a member's index before reaching into it, so that a mismatch becomes a
 * C++ exception. lookup builds on container, child and exact to walk a dictionary entry by entry.
 */
#include "lumend/src/profile/VariantReading.hpp"

#include <stdexcept>
#include <typeinfo>

namespace charging::variant {

void requireType(const Glib::VariantBase& value, const char* type)
{
    // A default-constructed VariantBase wraps no GVariant and so has no type to ask for; this must
    // be tested first.
    if (!value.gobj() || value.get_type_string() != type)
        throw std::bad_cast();
}

Glib::VariantContainerBase container(const Glib::VariantBase& value)
{
    if (!value.gobj() || !value.is_container())
        throw std::bad_cast();
    return Glib::VariantBase::cast_dynamic<Glib::VariantContainerBase>(value);
}

Glib::VariantBase child(const Glib::VariantContainerBase& container, gsize index)
{
    if (index >= container.get_n_children())
        throw std::out_of_range("no member " + std::to_string(index));
    Glib::VariantBase member;
    container.get_child(member, index);
    return member;
}

std::optional<Glib::VariantBase> lookup(const Glib::VariantContainerBase& dictionary, const std::string& key)
{
    if (dictionary.get_type_string() != "a{sv}")
        throw std::bad_cast();
    const gsize count = dictionary.get_n_children();
    for (gsize i = 0; i < count; ++i) {
        const Glib::VariantContainerBase entry = container(child(dictionary, i));
        if (exact<Glib::ustring>(child(entry, 0)).raw() != key)
            continue;
        Glib::VariantBase value;
        // get removes one 'v' layer. A number wrapped twice therefore comes out still as a
        // variant, which exact<guint32> refuses.
        Glib::VariantBase::cast_dynamic<Glib::Variant<Glib::VariantBase>>(child(entry, 1)).get(value);
        return value;
    }
    return std::nullopt;
}

}  // namespace charging::variant
