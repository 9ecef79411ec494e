#pragma once

#include <kex/ChargePlatform.hpp>
#include <vector>

namespace Interfaces::Generic {

// Observer of the EVSE state. The core calls every registered observer after
// each extended EVSE status update (updateChargerState, then
// updateChargerLockedByError and updateChargerWarning, empty lists included,
// back to back) and on every change of the link state
// (updatePowerBoardCommunicationStatus). All calls come from one notifier
// thread of the core, one at a time and in the order in which the board's
// changes happened, so an observer passes that order on by acting in the
// call. A call should return soon (later notifications wait for it) and
// should not throw: the core logs an exception and goes on with the next
// observer. Registration and unregistration happen on other threads.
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
