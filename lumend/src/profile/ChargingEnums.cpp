/*
 * Maps enumeration values to text and to period lengths. The switches have no default, so
 * compilers can warn about an enumerator left out, and a number without a name reaches the return
 * after the switch.
 */
#include "lumend/src/profile/ChargingEnums.hpp"

namespace charging {

std::string toString(ChargingProfilePurpose purpose)
{
    switch (purpose) {
    case ChargingProfilePurpose::ChargingStationExternalConstraints:
        return "ChargingStationExternalConstraints";
    case ChargingProfilePurpose::ChargingStationMaxProfile:
        return "ChargingStationMaxProfile";
    case ChargingProfilePurpose::TxDefaultProfile:
        return "TxDefaultProfile";
    case ChargingProfilePurpose::TxProfile:
        return "TxProfile";
    }
    return "Unknown purpose: " + std::to_string(toNumber(purpose));
}

std::string toString(ChargingRateUnit unit)
{
    switch (unit) {
    case ChargingRateUnit::Power:
        return "mW";
    case ChargingRateUnit::Current:
        return "mA";
    }
    return "Unknown unit: " + std::to_string(toNumber(unit));
}

Seconds recurrencePeriod(RecurrencyKind kind)
{
    switch (kind) {
    case RecurrencyKind::Daily:
        return 86400;
    case RecurrencyKind::Weekly:
        return 604800;
    }
    // scheduleOffset() tests for this 0 before it takes remainders, which would otherwise divide
    // by zero.
    return 0;
}

}  // namespace charging
