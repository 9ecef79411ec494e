#pragma once

// Conversions between the rate units of charging limits. A power in mW is
// volts x mA x phases; the products are worked out in 64 bits and the result
// is clamped to the range of a D-Bus 'i', so no limit wraps around.

#include "lumend/src/profile/ChargingEnums.hpp"

#include <cstdint>

namespace charging {

// `value` clamped to [INT32_MIN, INT32_MAX].
std::int32_t clampToInt32(std::int64_t value);

// `limit` given in `from` expressed in `to`: unchanged for the same unit; a
// current (mA) for `to` == Current: limit / (voltage_V x numberPhases),
// truncated, 0 when that product is 0; a power (mW) for any other `to`:
// voltage_V x limit x numberPhases.
std::int32_t convertLimit(std::int32_t limit, ChargingRateUnit from, ChargingRateUnit to, std::int32_t voltage_V,
                          std::uint32_t numberPhases);

}  // namespace charging
