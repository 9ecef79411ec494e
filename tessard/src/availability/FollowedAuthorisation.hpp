#pragma once

#include "interfaces/GatewardenAuthorisation.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace PowerBoardManager {

// gatewarden's authorisation of a power board as tessard follows it, behind
// one answer (mayCharge(): yes, no, or unknown). The rule: the charger may
// charge while gatewarden's authorisation is 1 and bound to the vehicle
// session of the connector (tessard's VehicleSession) while the board's
// count confirms that plug-in (a vehicle read and counted: a grant for the
// plug-in an empty connector awaits waits for it), or bound to none in
// particular (""; free charging, or one given before gatewarden had read
// tessard). So a car that came in place of another (another identity) never
// charges on the earlier car's authorisation, whatever order the reports
// come in.
//
// - gatewarden's authorisation (status, session, tag type as one owner
//   reported them together): unknown after the start until the first
//   report. The board keeps its charger across a restart of tessard, so
//   unknown leaves the charger as the board has it for the vehicle at the
//   connector, and only for it: an empty connector read (onPilot()), or
//   another identity, ends that charge, and an authorisation not reported
//   yet counts as 0 from then on. No grant can be bound to a vehicle that
//   came after the start, as tessard had not published it yet;
// - tessard's own 0 where nobody vouches for an authorisation: gatewarden's
//   value not read within the wait after the start (onWaitOver()), or a
//   vehicle that left while gatewarden was away (its session's
//   authorisation would end there, unless it is bound to a vehicle, which
//   the identity's change ends anyway, or free charging's). A report of
//   gatewarden's replaces it;
// - after the board set-up ended an earlier charge (endEarlierCharge()): an
//   authorisation not reported yet counts as 0. And from the set-up's first
//   reading until it publishes the identity of the vehicle there
//   (holdOffUntilIdentity()): 0, whatever gatewarden reported for the
//   identity before;
// - after the link to the board was lost (onOutOfSight()), until the set-up
//   that follows publishes the identity there: a 1 counts as unknown (the
//   charger stays as the board has it; a 0 is followed). What happened at
//   the board meanwhile is not known (another car, a board started anew):
//   that set-up judges the charge there first;
// - while gatewarden is asked to withdraw its authorisation
//   (onWithdrawal()): 0 until the withdrawal has ended;
// - after tessard switched the charger off for a reset of the board (reboot
//   kinds 0 and 2, holdOff(Hold::Reset)): the authorisation in force then
//   is stale, 0 until gatewarden reports another one or the connector is
//   read empty. So neither the set-up after the reset nor a later one
//   enables the charger on it;
// - after the update side's switch-off (holdOff(Hold::UpdateSide)): 0 as
//   after a reset tessard asked for, and also only until a set-up decided
//   after the switch-off has run: one for a reset or a lost link seen after
//   it (onSetUpDecided()), that read the board since (onSetUpRead()) and
//   published the identity there. That set-up re-applies the availability,
//   as every set-up does, and the charger follows the inputs again. A
//   set-up decided before the switch-off (on a reading before it, as the
//   lost-enable watch decides one) does not end it, whenever it reads the
//   board. A restart of tessard, whose start runs a set-up, ends it too.
//
// Each input says whether it changed what the answer is judged from, so
// that the owner knows when its follower (ChargerSwitch) must look again;
// the follower asks mayCharge() and switches the charger. Nothing here
// waits for the board.
//
// Threads: every operation takes this object's lock only, briefly; any
// thread, the command worker too.
class FollowedAuthorisation {
public:
    FollowedAuthorisation() = default;
    FollowedAuthorisation(const FollowedAuthorisation&) = delete;
    FollowedAuthorisation& operator=(const FollowedAuthorisation&) = delete;

    // The answer: whether the charger may charge now; nothing while unknown.
    std::optional<bool> mayCharge() const;

    // The inputs. Those that return bool say whether anything the answer
    // is judged from changed (the follower looks again then).

    // gatewarden's authorisation of the board (read or signalled).
    bool onReport(const Charging::GatewardenAuthorisation& report);
    // tessard's VehicleSession of the connector ("" before the board has been
    // read), and whether a vehicle at the connector has been counted as that
    // plug-in (false at an empty connector: the identity is the awaited one).
    bool onVehicleSession(const std::string& session, bool confirmed);
    // The same, as a board set-up publishes it: it also ends the holds of
    // holdOffUntilIdentity() and onOutOfSight().
    bool onSetUpIdentity(const std::string& session, bool confirmed);
    // The VehicleSession the answer is judged against.
    std::string vehicleSession() const;
    // gatewarden's value was not read within the wait after the start: 0 of
    // tessard's own unless it is known.
    bool onWaitOver();
    // Whether gatewarden's name has an owner; counts as there until told.
    void onPresence(bool present);
    // The board's PilotState, at every reading of its EVSE status (also the
    // set-up's), in the order read. 0 (no vehicle) while gatewarden's word
    // is unknown ends the charge the board was left with: an authorisation
    // not reported yet counts as 0 from then on. 0 also ends the hold of
    // holdOff(). And a vehicle that leaves (1 or 2, then 0) while
    // gatewarden is away ends its session's authorisation (one bound to no
    // vehicle, not free charging's, not 0): 0 of tessard's own until
    // gatewarden reports again (logged).
    bool onPilot(std::int32_t pilot);
    // The board set-up ended an earlier charge: an authorisation not
    // reported yet counts as 0 from now on.
    void endEarlierCharge();
    // The link to the board was lost: a 1 counts as unknown until the
    // set-up that follows publishes the identity there (onSetUpIdentity()).
    bool onOutOfSight();
    // The board set-up read that the charge at the connector is not the
    // identity's (another vehicle, another boot, a board started anew), before
    // it publishes the identity there: 0 until onSetUpIdentity().
    void holdOffUntilIdentity();
    // tessard has asked gatewarden to withdraw its authorisation (reboot
    // kind 2): it counts as 0 until the withdrawal has ended (gatewarden
    // reported 0).
    bool onWithdrawal(bool lasts);
    // The holds of a switch-off: tessard switches the charger off for a
    // reset of the board (Reset), or the update side asks for it
    // (UpdateSide). gatewarden's authorisation as reported now (while none
    // is known: the first report that comes) counts as 0 until gatewarden
    // reports another one, or the connector is read empty (the charge the
    // switch-off ended is over); the update side's also until the board's
    // next set-up decided after it (above). The owner switches the charger
    // off itself. A second request of the same hold keeps the authorisation
    // held, and the update side's waits for a set-up decided after it.
    enum class Hold { Reset, UpdateSide };
    void holdOff(Hold hold);
    // A set-up of the board is decided: a reset or a lost link was seen
    // (at the reading that showed it).
    void onSetUpDecided();
    // A board set-up has read the board (before its settings): it puts back
    // what every set-up decided so far asked for.
    void onSetUpRead();

    // No more effects of the pilot; for the stop.
    void stop();

private:
    // A switch-off's hold: while on, the report in heldReport counts as 0.
    struct SwitchOffHold {
        explicit SwitchOffHold(std::string moment) : at(std::move(moment)) {}
        const std::string at;  // the moment, for the log lines of its end
        bool on = false;
        std::optional<Charging::GatewardenAuthorisation> heldReport;  // none: the next report is the held one
        std::uint64_t decided = 0;  // setUpsDecided_ at the request (UpdateSide: a later one ends it)
    };

    std::optional<bool> mayChargeLocked() const;
    bool onVehicleSessionLocked(const std::string& session, bool confirmed);
    // Whether the vehicle's leaving while gatewarden is away ends what is followed.
    bool endsWithTheVehicleLocked() const;
    // Ends `hold` when on, logging why: `before`, its moment, `after`.
    // Whether it was on.
    static bool endLocked(SwitchOffHold& hold, const char* before, const char* after);

    mutable std::mutex mutex_;  // guards the fields below
    std::optional<Charging::GatewardenAuthorisation> reported_;  // gatewarden's last report
    bool ownZero_ = false;              // tessard's own 0, until gatewarden reports
    bool earlierChargeEnded_ = false;   // an unknown authorisation counts as 0
    bool setUpHold_ = false;            // holdOffUntilIdentity(): 0 until the set-up's identity
    bool outOfSight_ = false;           // onOutOfSight(): 1 unknown until the set-up's identity
    bool withdrawing_ = false;          // onWithdrawal(): gatewarden's 1 counts as 0
    SwitchOffHold resetHold_{"the PowerBoard's reset"};
    SwitchOffHold updateHold_{"the switch-off the update side asked for"};
    std::uint64_t setUpsDecided_ = 0;   // onSetUpDecided() calls
    std::uint64_t setUpsRead_ = 0;      // ... of them when a set-up last read the board
    std::string vehicleSession_;        // tessard's identity of the vehicle at the connector
    bool confirmed_ = false;            // ... counted as that plug-in
    bool present_ = true;               // gatewarden's name has an owner
    std::optional<std::int32_t> lastPilot_;  // of the last EVSE status read
    bool stopping_ = false;
};

}  // namespace PowerBoardManager
