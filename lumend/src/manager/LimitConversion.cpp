/*
 * Converts limits between mA and mW in 64-bit arithmetic and saturates to 32 bits at the end.
 */
#include "lumend/src/manager/LimitConversion.hpp"

#include <algorithm>
#include <limits>

namespace charging {

std::int32_t clampToInt32(std::int64_t value)
{
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

std::int32_t convertLimit(std::int32_t limit, ChargingRateUnit from, ChargingRateUnit to, std::int32_t voltage_V,
                          std::uint32_t numberPhases)
{
    if (from == to)
        return limit;
    const std::int64_t perPhase = static_cast<std::int64_t>(voltage_V) * static_cast<std::int64_t>(numberPhases);
    // With 230 V and 3 phases, 11040000 mW / 690 gives 16000 mA; zero phases give 0 instead of a
    // division by zero.
    if (to == ChargingRateUnit::Current)
        return perPhase == 0 ? 0 : clampToInt32(limit / perPhase);
    std::int64_t product = 0;
    // Three 32-bit factors can exceed even 64 bits; the signs then tell which end of the range to
    // return.
    if (__builtin_mul_overflow(perPhase, static_cast<std::int64_t>(limit), &product))
        return (perPhase < 0) == (limit < 0) ? std::numeric_limits<std::int32_t>::max()
                                             : std::numeric_limits<std::int32_t>::min();
    return clampToInt32(product);
}

}  // namespace charging
