#pragma once

// The rule by which the profile manager decides the limitation of the
// station (index 0) and of every power board from the limits that apply at
// one moment. The evaluation pass applies it to the present moment; the
// composite schedule applies it to every stretch of its time window, so a
// board's schedule shows what the evaluation gives that board.
//
// Within one index the candidate is the limit of the last purpose in the
// order ChargingStationMaxProfile, ChargingStationExternalConstraints,
// TxDefaultProfile, TxProfile that has one. The lower limit wins: the
// station's MaxProfile and the station's external constraints cap index 0
// and every board, a board's own external constraints cap that board; a cap
// in another unit is converted with the line voltage and the candidate's
// phases. A board without a candidate takes the station's (capped)
// limitation, the station default; a board with neither has none.
//
// Plain values and functions: no lock, no clock, no bus.

#include "lumend/src/profile/ChargingEnums.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace charging {

// The purposes in the order in which they are looked at; the last one that
// has a limit wins.
inline constexpr std::array<ChargingProfilePurpose, 4> evaluationOrder = {
    ChargingProfilePurpose::ChargingStationMaxProfile,
    ChargingProfilePurpose::ChargingStationExternalConstraints,
    ChargingProfilePurpose::TxDefaultProfile,
    ChargingProfilePurpose::TxProfile,
};

// The position of `purpose` in evaluationOrder (its size for another value).
constexpr std::size_t orderOf(ChargingProfilePurpose purpose)
{
    for (std::size_t i = 0; i < evaluationOrder.size(); ++i)
        if (evaluationOrder[i] == purpose)
            return i;
    return evaluationOrder.size();
}

// A limitation: limit in mA or mW as `unit` says, phases, and the purpose of
// the profile it comes from.
struct Limit {
    std::int32_t limit = 0;
    std::uint32_t numberPhases = 0;
    ChargingRateUnit unit = ChargingRateUnit::Power;
    ChargingProfilePurpose purpose = ChargingProfilePurpose::ChargingStationExternalConstraints;
};

// The limit of every purpose of one index at one moment, in evaluationOrder
// (none: no profile of that purpose applies).
using PurposeLimits = std::array<std::optional<Limit>, evaluationOrder.size()>;

// What one index is to be limited to.
struct Decision {
    // None: no limitation.
    std::optional<Limit> limit;
    // The station's limitation, taken by a board without one of its own.
    bool stationDefault = false;
    // The "Reducing limit ..." texts of the caps that lowered the limit, for
    // the log of the evaluation.
    std::vector<std::string> reductions;
};

// The decisions for `found[0]` (the station) and `found[i]`, i >= 1 (power
// boards), by the rule at the top of this file; `voltage_V` converts caps
// between mA and mW. One decision per element of `found`.
std::vector<Decision> decideLimits(const std::vector<PurposeLimits>& found, std::int32_t voltage_V);

}  // namespace charging
