#pragma once

#include <kex/ChargePlatform.hpp>
#include <kex/Units.hpp>

namespace PowerBoardManager {

// The voltage tolerances that belong to an installation region: the only
// values the board accepts for it (WIDE_RANGE_INPUT_VOLTAGE 13 % / 18 %,
// UK 9 % / 9 %, EU 10 % / 10 %).
struct RegionTolerances {
    Units::Percent positive;
    Units::Percent negative;
    const char* name;  // "WIDE_RANGE_INPUT_VOLTAGE", "UK" or "EU"
};

// The pair of `region`; an unknown code counts as WIDE_RANGE_INPUT_VOLTAGE.
RegionTolerances tolerancesOf(Kovanta_ChargePlatform::InstallationRegionCode region);

}  // namespace PowerBoardManager
