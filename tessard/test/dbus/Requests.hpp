#pragma once

// Building the arguments of D-Bus calls and reading their replies in the
// D-Bus side's tests.

#include <DBusCall.hpp>
#include <cstdint>
#include <glibmm/variant.h>
#include <map>
#include <string>
#include <vector>

namespace tessardtest {

using Dictionary = std::map<Glib::ustring, Glib::VariantBase>;

inline Glib::VariantBase i32(std::int32_t value) { return Glib::Variant<std::int32_t>::create(value); }
inline Glib::VariantBase u32(std::uint32_t value) { return Glib::Variant<std::uint32_t>::create(value); }
inline Glib::VariantBase f64(double value) { return Glib::Variant<double>::create(value); }
inline Glib::VariantBase boolean(bool value) { return Glib::Variant<bool>::create(value); }
inline Glib::VariantBase text(const std::string& value) { return Glib::Variant<Glib::ustring>::create(value); }

// (a{sv})
inline Glib::VariantContainerBase withDictionary(const Dictionary& entries)
{
    return Glib::VariantContainerBase::create_tuple(Glib::Variant<Dictionary>::create(entries));
}

// (as)
inline Glib::VariantContainerBase withKeys(const std::vector<Glib::ustring>& keys)
{
    return Glib::VariantContainerBase::create_tuple(Glib::Variant<std::vector<Glib::ustring>>::create(keys));
}

// (u)
inline Glib::VariantContainerBase withUnsigned(std::uint32_t value)
{
    return Glib::VariantContainerBase::create_tuple(u32(value));
}

// Child `index` of a successful reply.
inline Glib::VariantBase replyValue(const testtools::CallResult& result, std::size_t index = 0)
{
    Glib::VariantBase child;
    result.reply.get_child(child, index);
    return child;
}

// The value of a successful Get, unwrapped from (v).
inline Glib::VariantBase propertyValue(const testtools::CallResult& result)
{
    Glib::Variant<Glib::VariantBase> boxed;
    result.reply.get_child(boxed, 0);
    return boxed.get();
}

// An a{sv} as key to "<type> <value>", e.g. "i 16000", "d 10.0", "b true".
inline std::map<std::string, std::string> printed(const Glib::VariantBase& dictionary)
{
    std::map<std::string, std::string> out;
    const auto entries = Glib::VariantBase::cast_dynamic<Glib::Variant<Dictionary>>(dictionary).get();
    for (const auto& [key, value] : entries)
        out[key] = value.get_type_string() + " " + value.print(false);
    return out;
}

}  // namespace tessardtest
