#pragma once

#include <kex/Units.hpp>

namespace Interfaces::Explicit {

// The board as the OCPP interface (com.kovanta.tessard.Ocpp) sees it.
class OCPP_PowerBoardServices {
public:
    virtual ~OCPP_PowerBoardServices() = default;

    // The total charged energy of the board's charge information; throws
    // PowerBoardManager::InvalidData before the first charge information.
    virtual Units::Energy getChargedEnergyTotal() = 0;
};

}  // namespace Interfaces::Explicit
