#pragma once

#include <kex/ChargePlatform.hpp>
#include <vector>

namespace Interfaces::Generic {

// Observer of the EVSE state. The core calls every registered observer after
// each extended EVSE status update (updateChargerState, then
// updateChargerLockedByError and updateChargerWarning, empty lists included)
// and on every change of the link state (updatePowerBoardCommunicationStatus).
// Each call runs on a detached thread of its own, so calls may overlap and
// arrive in any order: an implementation must be thread-safe and must not
// throw (nothing catches on those threads).
class EvseStateObserver {
public:
    virtual ~EvseStateObserver() = default;

    virtual void updateChargerState(Kovanta_ChargePlatform::ChargerState chargerState,
                                    Kovanta_ChargePlatform::PilotState pilotState) = 0;
    // The board's fault codes that count as errors, in the board's order.
    virtual void updateChargerLockedByError(const std::vector<Kovanta_ChargePlatform::PowerBoardError>& errors) = 0;
    // The board's fault codes that count as warnings, in the board's order.
    virtual void updateChargerWarning(const std::vector<Kovanta_ChargePlatform::PowerBoardError>& warnings) = 0;
    // 1 the link to the power board works, 0 it is lost.
    virtual void updatePowerBoardCommunicationStatus(Kovanta_ChargePlatform::PowerBoardCommunicationStatus status) = 0;
};

}  // namespace Interfaces::Generic
