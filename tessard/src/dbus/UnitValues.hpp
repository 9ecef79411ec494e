#pragma once

#include <cstdint>
#include <glibmm/variant.h>
#include <type_traits>
#include <vector>

namespace dbus {

// The numbers of a list of unit values (kex/Units.hpp) as a D-Bus array in
// the given order: ai for the 32-bit integer units (mA, mV, mW), ad for the
// floating ones (°C).
template <typename Quantity>
Glib::VariantBase numbersOf(const std::vector<Quantity>& values)
{
    using Rep = typename Quantity::rep;
    static_assert(std::is_same_v<Rep, std::int32_t> || std::is_same_v<Rep, double>, "an ai or ad unit");
    std::vector<Rep> numbers;
    numbers.reserve(values.size());
    for (const Quantity& value : values)
        numbers.push_back(value.value);
    return Glib::Variant<std::vector<Rep>>::create(numbers);
}

}  // namespace dbus
