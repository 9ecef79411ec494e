#pragma once

namespace Interfaces::Explicit {

// The reboot side of charging (com.kovanta.tessard.Reboot), implemented by
// the core's charging signal router.
class Reboot_ChargingServices {
public:
    virtual ~Reboot_ChargingServices() = default;

    // Switches the charger off at once, without touching the availability
    // state, and holds it off until gatewarden reports another authorisation,
    // the connector is read empty, or the board's next set-up has run (the
    // board services' disableCharger). Not named disableCharger: the router
    // implements OCPP_ChargingServices too, whose disableCharger returns a
    // result.
    virtual void disableChargerNow() = 0;
    // True when the pilot state of the last status is not 0; throws
    // PowerBoardManager::InvalidData before the first status.
    virtual bool isVehicleConnected() = 0;
};

}  // namespace Interfaces::Explicit
