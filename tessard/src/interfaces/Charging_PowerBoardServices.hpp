#pragma once

#include "interfaces/GatewardenAuthorisation.hpp"
#include "interfaces/Configuration.hpp"

#include <cstdint>
#include <functional>
#include <kex/ChargePlatform.hpp>
#include <kex/Units.hpp>
#include <vector>

namespace Charging {

// The board's services for charging: limits, availability, reboot and the
// charger itself. The D-Bus side (PowerBoardManager2.PowerBoard,
// PowerBoardManager2, PowerBoardManager1.Control, the peer listeners) calls
// the first group; the core's availability logic and charging signal router
// call the second. Through its base the board is also the D-Bus side's
// configuration store. Operations that send commands block until the
// command worker has run them and throw its failures.
class Charging_PowerBoardServices : public configuring::Configuration {
public:
    ~Charging_PowerBoardServices() override = default;

    // --- Called by the D-Bus side ---

    // Sets the current limit back to the maximum allowed current (the smaller
    // of the DIP-switch current and the board's supported maximum; 32000 mA
    // until the board has reported them) and reads the configuration back.
    virtual void resetCurrentLimit() = 0;
    // Turns the power limit into a current limit over the detected phases
    // and sets it; throws std::logic_error when no phase is detected.
    virtual void setPowerLimit(const Units::Power& power) = 0;
    // A value above getCombinedStaticCurrentLimit is clamped to it; a value
    // equal to the active limit is not sent again.
    virtual void setCurrentLimit(const Units::Current& current) = 0;
    // The board temperatures in the board's order.
    virtual std::vector<Units::Temperature> getTemperatures() = 0;
    // The smallest of the board's static current limits.
    virtual Units::Current getCombinedStaticCurrentLimit() = 0;
    // gatewarden's authorisation of the board (status, the vehicle session
    // it is bound to, the type of its tag), as one owner of gatewarden
    // reported it (read or signalled). The charger may charge while it is 1
    // and bound to the vehicle session of the connector, or to none.
    virtual void onAuthorisation(const GatewardenAuthorisation& authorisation) = 0;
    // gatewarden's authorisation of the board is on its way and comes a
    // moment later (the listener takes what came with it first): the board's
    // ordinary commands (polls, reads) wait until it has been handed on, so
    // that what it changes at the board is the next exchange. Each hold is
    // matched by one release, after onAuthorisation.
    virtual void holdForAuthorisation() {}
    virtual void releaseForAuthorisation() {}
    // gatewarden's authorisation was not read within the wait after the
    // start: the board counts as not authorised until gatewarden reports.
    virtual void onAuthorisationWaitOver() = 0;
    // Whether gatewarden is on the bus (its name has an owner): while it is
    // away, a vehicle that leaves ends an authorisation bound to no vehicle
    // in particular (not free charging's) at the board, as gatewarden would.
    virtual void onAuthorizerPresence(bool present) = 0;
    // 1: in effect (already or now); 0: scheduled for the end of the running
    // session or a change already waits. Throws std::logic_error "Availability
    // can not be changed to disabled while in charging status preparing".
    virtual std::uint32_t changeAvailability(std::uint32_t state) = 0;
    // 0 disable and reset, 1 reset, 2 withdraw gatewarden's authorisation
    // (asked for, not waited for), stop and reset, 3 reset
    // once the session has ended (blocks until then); others do nothing.
    virtual void reboot(std::uint32_t kind) = 0;
    // KEX "cancelrnddelay".
    virtual void skipRandomisedDelay() = 0;

    // --- Called by the core's availability logic and charging router ---

    // The charger off now through its switch ("disable" the next exchange,
    // no "enable" decided before it going out after it; off until another
    // authorisation or an empty connector), and on now through it (the
    // limit right before and after the "enable"); each followed by a fresh
    // EVSE status.
    virtual void disableCharger() = 0;
    virtual void enableCharger() = 0;
    virtual Kovanta_ChargePlatform::ChargerState getChargerState() = 0;
    virtual Kovanta_ChargePlatform::PilotState getPilotState() = 0;
    // Sends the limit, or the maximum when the limit is not below it.
    virtual void applyCurrentLimit(const Units::Current& current) = 0;
    virtual Units::Current getCurrentLimit() = 0;
    virtual Units::Voltage getVoltageL1() = 0;
    virtual Units::Voltage getVoltageL2() = 0;
    virtual Units::Voltage getVoltageL3() = 0;
    virtual Units::Current getCurrentL1() = 0;
    virtual Units::Current getCurrentL2() = 0;
    virtual Units::Current getCurrentL3() = 0;
    virtual Units::Current getMaximumCurrentLimit() = 0;
    // As PowerBoardManager::ComBoardStatus::addSettingHook.
    virtual void addSettingHook(std::function<void()> hook) = 0;
    // Appends a callback that the board configuration runs after each change.
    virtual void addConfigurationCallback(std::function<void()> callback) = 0;
    // As PowerBoardManager::ConnectorStatus::getNumberOfPhases.
    virtual std::uint32_t getNumberOfPhases() = 0;
};

}  // namespace Charging
