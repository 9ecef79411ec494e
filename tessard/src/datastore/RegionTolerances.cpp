/*
 * Picks an installation region's pair of Kex voltage limits and its name in one stateless switch.
 */
#include "tessard/src/datastore/RegionTolerances.hpp"

#include <kex/Limits.hpp>

namespace PowerBoardManager {

using Kovanta_ChargePlatform::InstallationRegionCode;

RegionTolerances tolerancesOf(InstallationRegionCode region)
{
    switch (region) {
    case InstallationRegionCode::UK:
        return {Kex::minMaxPos_UK, Kex::minMaxNeg_UK, "UK"};
    case InstallationRegionCode::EU:
        return {Kex::minMaxPos_EU, Kex::minMaxNeg_EU, "EU"};
    // Every code besides UK and EU ends here, so the lookup has no failure path.
    default:
        return {Kex::minMaxPos_WIDE_RANGE_INPUT_VOLTAGE, Kex::minMaxNeg_WIDE_RANGE_INPUT_VOLTAGE,
                "WIDE_RANGE_INPUT_VOLTAGE"};
    }
}

}  // namespace PowerBoardManager
