#pragma once

#include <cstdint>

namespace Interfaces::Explicit {

// The OCPP side of charging (com.kovanta.tessard.Ocpp), implemented by the
// core's charging signal router on top of the board's availability logic.
class OCPP_ChargingServices {
public:
    virtual ~OCPP_ChargingServices() = default;

    // Asks for availability 1 / 0 (as Charging_PowerBoardServices::
    // changeAvailability) and returns its answer: 1 in effect, 0 scheduled.
    virtual std::uint32_t enableCharger() = 0;
    virtual std::uint32_t disableCharger() = 0;
    // Transaction notifications; no effect on this board.
    virtual void transactionStarted() = 0;
    virtual void transactionStopped() = 0;
};

}  // namespace Interfaces::Explicit
