#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <type_traits>

// Unit-carrying values of the KEX link and of everything built on it.
//
// Each value holds its number and its unit text. The constructor sets the
// unit text; a default-constructed value holds 0 and an empty unit text.
// Comparisons look at the number only, the unit text is for display.
namespace Units {

namespace detail {

// Converts a number to Rep without undefined behaviour: doubles are truncated
// toward zero, NaN gives 0 and values outside Rep saturate at its bounds
// (so a negative number gives 0 for an unsigned Rep).
template <typename Rep, typename From>
Rep saturatingCast(From from) noexcept
{
    if constexpr (std::is_floating_point_v<Rep>) {
        return static_cast<Rep>(from);
    } else if constexpr (std::is_floating_point_v<From>) {
        if (std::isnan(from))
            return 0;
        // Rep's bounds as doubles; the upper bound rounds up to a power of two,
        // hence the >= test.
        constexpr auto low = static_cast<From>(std::numeric_limits<Rep>::min());
        constexpr auto high = static_cast<From>(std::numeric_limits<Rep>::max());
        if (from <= low)
            return std::numeric_limits<Rep>::min();
        if (from >= high)
            return std::numeric_limits<Rep>::max();
        return static_cast<Rep>(from);
    } else {
        if constexpr (std::is_signed_v<From>) {
            if (from < 0) {
                if constexpr (!std::is_signed_v<Rep>)
                    return 0;
                else
                    return from < std::numeric_limits<Rep>::min() ? std::numeric_limits<Rep>::min()
                                                                  : static_cast<Rep>(from);
            }
        }
        using UFrom = std::make_unsigned_t<From>;
        using URep = std::make_unsigned_t<Rep>;
        return static_cast<UFrom>(from) > static_cast<URep>(std::numeric_limits<Rep>::max())
                   ? std::numeric_limits<Rep>::max()
                   : static_cast<Rep>(from);
    }
}

}  // namespace detail

// One unit value: `value` in the unit named by Traits::text().
template <typename Rep, typename Traits>
struct Quantity {
    using rep = Rep;

    Rep value{};
    std::string unit;

    Quantity() = default;

    // From a double: truncated toward zero (kept as is for double values),
    // saturated at the bounds of Rep.
    explicit Quantity(double number) : value(detail::saturatingCast<Rep>(number)), unit(Traits::text()) {}

    // From any integer, saturated at the bounds of Rep.
    template <typename I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
    explicit Quantity(I number) : value(detail::saturatingCast<Rep>(number)), unit(Traits::text())
    {
    }

    friend bool operator==(const Quantity& a, const Quantity& b) { return a.value == b.value; }
    friend bool operator!=(const Quantity& a, const Quantity& b) { return a.value != b.value; }
    friend bool operator<(const Quantity& a, const Quantity& b) { return a.value < b.value; }
    friend bool operator>(const Quantity& a, const Quantity& b) { return a.value > b.value; }
    friend bool operator<=(const Quantity& a, const Quantity& b) { return a.value <= b.value; }
    friend bool operator>=(const Quantity& a, const Quantity& b) { return a.value >= b.value; }

    // Text form: the number as a stream writes it by default, a blank, the unit.
    friend std::ostream& operator<<(std::ostream& out, const Quantity& q)
    {
        return out << q.value << ' ' << q.unit;
    }
};

struct CurrentTraits { static const char* text() { return "mA"; } };
struct TimeTraits { static const char* text() { return "s"; } };
struct PercentTraits { static const char* text() { return "%"; } };
struct EnergyTraits { static const char* text() { return "Ws"; } };
struct PowerTraits { static const char* text() { return "mW"; } };
struct VoltageTraits { static const char* text() { return "mV"; } };
struct TemperatureTraits { static const char* text() { return "\u00b0C"; } };
struct FrequencyTraits { static const char* text() { return "mHz"; } };

using Current = Quantity<std::int32_t, CurrentTraits>;          // milliamperes
using Time = Quantity<std::uint64_t, TimeTraits>;               // seconds
using Percent = Quantity<double, PercentTraits>;                // percent
using Energy = Quantity<std::int64_t, EnergyTraits>;            // watt-seconds
using Power = Quantity<std::int32_t, PowerTraits>;              // milliwatts
using Voltage = Quantity<std::int32_t, VoltageTraits>;          // millivolts
using Temperature = Quantity<double, TemperatureTraits>;        // degrees Celsius
using Frequency = Quantity<std::uint32_t, FrequencyTraits>;     // millihertz

}  // namespace Units
