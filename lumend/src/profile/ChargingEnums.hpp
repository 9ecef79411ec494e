#pragma once

// The enumerations of a charging profile.
//
// A profile field of one of these types holds whatever number a peer or
// profiles.json gave, also one that names no enumerator (the underlying type
// is fixed, so every 32-bit value is a valid value of the type). Nothing here
// checks the range; the time logic and the manager treat unknown values as
// described where they use them.

#include "lumend/src/util/Clock.hpp"

#include <cstdint>
#include <string>

namespace charging {

enum class ChargingProfilePurpose : std::uint32_t {
    ChargingStationExternalConstraints = 0,
    ChargingStationMaxProfile = 1,
    TxDefaultProfile = 2,
    TxProfile = 3,
};

enum class ChargingProfileKind : std::uint32_t {
    Absolute = 0,   // the schedule starts at startSchedule (or the fallback start)
    Recurring = 1,  // the schedule repeats daily or weekly from its start
    Relative = 2,   // the schedule starts with the transaction
};

enum class RecurrencyKind : std::uint32_t {
    Daily = 0,   // period 86400 s
    Weekly = 1,  // period 604800 s
};

enum class ChargingRateUnit : std::uint32_t {
    Power = 0,    // limits in mW
    Current = 1,  // limits in mA
};

// The number a value of an enumeration stands for.
template <typename Enum>
constexpr std::uint32_t toNumber(Enum value)
{
    return static_cast<std::uint32_t>(value);
}

// The name of the purpose ("TxProfile" ...), or "Unknown purpose: <n>".
std::string toString(ChargingProfilePurpose purpose);

// "mW" for power, "mA" for current, or "Unknown unit: <n>".
std::string toString(ChargingRateUnit unit);

// The recurrence period in seconds: 86400 (Daily), 604800 (Weekly), or 0
// for any other value (no recurrence).
Seconds recurrencePeriod(RecurrencyKind kind);

}  // namespace charging
