#pragma once

#include "tessard/src/availability/AvailabilityFiles.hpp"
#include "tessard/src/availability/ChargerSwitch.hpp"
#include "tessard/src/availability/FollowedAuthorisation.hpp"
#include "tessard/src/availability/SessionEndWaiter.hpp"

#include "framework/DelayedSave.hpp"
#include "interfaces/GatewardenAuthorisation.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace PowerBoardManager {

// Decides whether the charger may be enabled, from the connector's
// availability (OCPP ChangeAvailability: 1 operative, 0 inoperative; any
// other value counts as not available) and the peers' inputs:
// gatewarden's authorisation as tessard follows it (FollowedAuthorisation:
// one answer, may charge yes, no or unknown), and morvend's session and
// connector status (SessionEndWaiter). The availability is kept in two
// files (AvailabilityFiles) so that it survives restarts; a change to
// unavailable during a session is scheduled, kept in the schedule file
// before the caller hears of it, and carried out by the waiter thread when
// the session ends, also when that end comes after a restart.
//
// The files follow the state in memory: a state in effect that could not be
// written (a change carried out at the end of a session, or a state file
// that could not be put back after the board refused a change) is written
// again by the waiter when the disk allows, after a back-off of 1 s
// doubling up to 1 min. Until then a request is answered only once that
// write has succeeded, so that an answer of success always finds the files
// holding the state.
//
// After a start the peers' inputs are unknown until they are reported. The
// board keeps its charger state across a restart of tessard, and a board
// that has started anew has its charger disabled: so while the
// authorisation is unknown the charger is left as the board has it for the
// vehicle there (unless the connector is unavailable); a reading of the
// connector without a vehicle, or another identity, ends that
// (FollowedAuthorisation). A session status that is unknown counts as a
// session in progress (a change to unavailable waits for morvend to report
// no session).
//
// The charger follows the latest inputs: an input (an authorisation, its
// binding, the vehicle's identity, gatewarden's presence, the end of the
// wait for it, the pilot, the set-up's verdict) only records what it says
// and wakes the switch's follower (ChargerSwitch), which asks what the
// stored availability and the authorisation want now and sends that when
// the board was told otherwise. It looks again after every command, so a
// decision that the inputs overtook while its command waited for the board
// is corrected by the very next command, and no input waits for the board.
// With the command path of the PowerBoard, the follower's command is the
// board's next exchange after the input (the queued polls and settings
// wait for the decision), and an "enable" whose decision an input overtook
// before it went out goes out as "disable". A switch counts as done only
// when its command succeeded; until then it is pending and the follower,
// woken after every status poll (resendPendingSwitch()), sends the wanted
// state again. The follower keeps the board's current limit too (through
// the path, ChargerSwitch::Path::Limit): a "disable" that is wanted goes
// first, every "enable" has the limit wanted right before it (sent whatever
// the board is believed to hold), and otherwise a pass brings the limit to
// the one wanted; the charger is enabled only while the board has
// acknowledged a limit no higher than wanted.
//
// Five operations switch the charger themselves, as their callers need
// the board's answer: changeAvailability() (its result and its files
// follow the board's acknowledgement), switchOffForReset() (the reset
// follows an acknowledged "disable"), switchOffNow() (the update side's
// switch-off), the scheduled change at the end of the session (its
// effects in their order) and switchOffAtStop() (what the last inputs ask
// of the charger as tessard stops). The follower corrects them as it corrects
// itself. Each switch-off among them counts as wanted off from the moment
// it is asked, before it waits for the action lock: an "enable" whose
// limit is at the board then (or is tried again) does not go out, and the
// "disable" is the next exchange.
//
// What the board reports is compared with what it was told: a reading of
// its charger idle under a vehicle after an "enable" (onChargerReading())
// is a lost "enable" (the owner takes it as a reset), and a board that
// keeps a limit above the one wanted that it acknowledged has its charger
// switched off first, and on again only once a reading shows the limit.
//
// Before the charger is told to charge for a vehicle session (or kept
// charging when the identity at the connector moved on), the consent
// callback hears that session, so that the record of the charge can say
// which vehicle the charger was switched on for.
//
// Threads: the inputs and changeAvailability come from the D-Bus side, the
// board's readings from the command worker, reapplyAvailability from the
// board set-up, the scheduled change runs on the waiter, the follower on its
// own thread. Operations that act on the board run one at a time under the
// action lock (they may block for the command's retries, and send only the
// charger's commands, which run while the follower holds the queue); the
// inputs and the readers never wait for the board. Changed keys are
// reported on the thread of the change, never under the action lock.
class ChargerStateLogic {
public:
    using ChangedKeysCallback = std::function<void(std::vector<std::string>)>;

    // The state file at `stateFile` (getAvailabilityStatePath(), or the
    // PowerBoard's state directory). Reads it (absent: available) and the
    // schedule file beside it (absent: nothing scheduled); a change to
    // unavailable scheduled before a restart waits for the end of the session
    // again. Sends nothing. The charger's commands take `path` (its `send`
    // is required).
    ChargerStateLogic(std::string stateFile, ChargerSwitch::Path path);
    // shutdown().
    ~ChargerStateLogic();

    ChargerStateLogic(const ChargerStateLogic&) = delete;
    ChargerStateLogic& operator=(const ChargerStateLogic&) = delete;

    // Requests availability `state` (the D-Bus ChangeAvailability and the
    // charging router). A file write that failed before and waits for its
    // retry is made first; when it fails again the request is refused with
    // the std::runtime_error "Cannot store the ..." below for that file, and
    // nothing changes. Returns 1 when it is in effect (already, or now:
    // stored and reported as "AvailabilityState"), 0 when the change to
    // unavailable waits for the end of the running session (stored in the
    // schedule file before this returns, reported as
    // "AvailabilityChangeScheduled") or already waits. A request that returns
    // 1 for a state other than 0 cancels a waiting change to unavailable
    // (the schedule file cleared before this returns).
    // Throws std::logic_error "Availability can not be changed to disabled
    // while in charging status preparing" for 0 while the connector is
    // Preparing, and the board command's failure; nothing is stored then
    // (the state file is written before the board switches, and put back
    // when the board refuses). Throws std::runtime_error "Cannot store the
    // availability state in <path>: <reason>; nothing was changed" when a
    // change that would take effect now cannot be written: the board is not
    // switched and nothing is reported. Throws std::runtime_error "Cannot
    // store the scheduled availability change in <path>: <reason>; nothing
    // was changed" when the schedule file cannot be written for a change to
    // schedule or to cancel: nothing is scheduled, cancelled, switched or
    // reported then. A change to available also clears a schedule left on
    // disk (refused as above when it cannot). When the board refuses and the
    // state file cannot be put back, that is logged at error level (naming
    // the state the file holds) and the file is written again later.
    std::uint32_t changeAvailability(std::uint32_t state);

    // Puts `state` into effect at the board without storing it: 1 enables the
    // charger when authorised, disables it when not, and leaves it while the
    // authorisation is unknown; any other state disables it now, or schedules
    // that for the end of the session (result as changeAvailability; the
    // same exceptions in Preparing and for a schedule file that cannot be
    // written).
    std::uint32_t applyAvailability(std::uint32_t state);

    // The board set-up's setting hook: has the follower switch the charger to
    // match the stored availability after the board was (re)connected, and
    // waits until it has. Unlike applyAvailability it never schedules and
    // never throws the Preparing error: the stored state is already in
    // effect, only the board follows. While the authorisation is unknown
    // (after a start, before gatewarden has been read) an available
    // connector's charger is left as it is for the vehicle there. What the
    // board may have lost counts as unknown already (onBoardStartedAnew,
    // onBoardOutOfSight; at a start nothing is known). A command that fails
    // is left pending, as the follower's are.
    void reapplyAvailability();

    // gatewarden's authorisation of the board (read or signalled): the
    // charger may charge while it is 1 and bound to the connector's vehicle
    // session or to none (FollowedAuthorisation); the follower switches it.
    // The first report after the start is applied even when it is 0, the
    // value an unknown authorisation counts as elsewhere. Never waits for
    // the board.
    void onAuthorisation(const Charging::GatewardenAuthorisation& authorisation);
    // tessard's VehicleSession of the connector, and whether a vehicle there
    // has been counted as that plug-in, at every reading of the board (on
    // the command worker, in the order read): another vehicle than the one
    // gatewarden's authorisation is bound to has the follower switch the
    // charger off at once. setVehicleSession is the set-up's: it ends the
    // hold of endChargeAtSetUp() and does not wake the follower (the
    // set-up's hook has it switch right after).
    void onVehicleSession(const std::string& session, bool confirmed);
    void setVehicleSession(const std::string& session, bool confirmed)
    {
        (void)authorisation_.onSetUpIdentity(session, confirmed);
    }
    // gatewarden's authorisation was not read within the wait after the
    // start: the charger counts as not authorised (switched off) until
    // gatewarden reports. Nothing once gatewarden has reported.
    void onAuthorisationWaitOver();
    // ChargingSessionStatus: a change to 0 ends the session (and carries out
    // a scheduled change, on the waiter thread); so does a first report of 0.
    void onChargingSessionStatusChanged(std::uint32_t status);
    // Connector Status (0 Initial ... 9 Faulted).
    void onConnectorStatusChanged(std::uint32_t status);

    // Whether gatewarden is on the bus; counts as there until told.
    void onAuthorizerPresence(bool present);

    // The board set-up found the charge at the connector to belong to an
    // earlier session (another boot, or another vehicle than the one
    // tessard saw): from now on an authorisation not reported yet counts
    // as 0, so the next reapplyAvailability() switches the charger off.
    // Switches nothing itself.
    void endEarlierCharge() { authorisation_.endEarlierCharge(); }
    // The same, found as soon as the set-up has read the board, before its
    // settings and before it publishes the identity there: the charger
    // counts as not authorised until setVehicleSession(), and the follower
    // switches it off now, ahead of the settings.
    void endChargeAtSetUp();
    // tessard asks gatewarden to withdraw its authorisation (reboot kind 2,
    // which disables the charger itself): it counts as 0 until
    // endWithdrawal() (gatewarden has reported 0), so that the board's
    // set-up after the reset does not enable the charger on it.
    void beginWithdrawal()
    {
        // Nothing for the follower: the reboot switches the charger off next.
        (void)authorisation_.onWithdrawal(true);
    }
    void endWithdrawal();
    // tessard switches the charger off for a reset of the board (reboot
    // kinds 0 and 2): the authorisation in force now counts as 0 until
    // gatewarden reports another one or the connector is read empty, so
    // that neither the board's set-up after the reset nor reapplyAvailability
    // enables the charger on it; then `first` runs (reboot kind 2 asks
    // gatewarden to withdraw its authorisation: it must not take the action
    // lock) and the charger is switched off, with no command of the follower
    // in between. The hold and `first` come before the action lock: an
    // "enable" that the follower has under way goes out as "disable".
    // Throws the command's failure (the hold stays).
    void switchOffForReset(const std::function<void()>& first = {});
    // The update side's switch-off (Reboot's DisableCharger): the charger off
    // now, without touching the availability, held off as switchOffForReset()
    // holds it (until gatewarden reports another authorisation or the
    // connector is read empty), and only until a set-up of the board decided
    // after it has run (a reset or a lost link seen after it: onSetUpRead(),
    // then setVehicleSession()); that set-up re-applies the availability. An
    // "enable" decided before it, also one whose limit is at the board or
    // tried again, never goes out after it. Logged at info. Throws the
    // command's failure (the hold stays).
    void switchOffNow();
    // A board set-up has read the board, before its settings (its read hook).
    void onSetUpRead() { authorisation_.onSetUpRead(); }
    // At the stop, once the follower has ended and nothing reads the board
    // any more: a switch-off that the latest inputs ask for and that the
    // board was not told goes out now, bounded by the command's retries
    // (a silent board costs them, and the stop goes on). Logged once the
    // board acknowledged it.
    void switchOffAtStop();
    // The charger on now through the switch, whatever the inputs say (the
    // PowerBoard's own enableCharger): the limit right before and right
    // after it. Throws the command's failure.
    void enableCharger();
    // The board's PilotState at every reading of its EVSE status, the
    // set-up's too (on the command worker, in the order read). A connector
    // without a vehicle while gatewarden's authorisation is unknown switches
    // the charger off until it is read. A vehicle that leaves (1 or 2, then
    // 0) while gatewarden is away ends the session, and gatewarden would end
    // its authorisation (one bound to no vehicle, not free charging's): the
    // charger is switched off and counts as not authorised until gatewarden
    // reports again, so a car that comes meanwhile waits for gatewarden. A
    // connector read empty ends the hold of switchOffForReset() (the
    // charger follows the authorisation again). FollowedAuthorisation logs
    // each at priority 6.
    void onPilotState(std::int32_t pilot);

    // Called after every status poll (the EVSE status stream): when the last
    // enable or disable was not acknowledged, or the board is not known to
    // have the limit wanted (the board is behind), wakes the follower, which
    // sends the limit and the charger state that the stored availability
    // and the authorisation ask for again, until a command of it succeeds.
    // Never blocks on the board; does nothing once shut down.
    void resendPendingSwitch()
    {
        if (switch_.isPending() || switch_.limitBehind())
            switch_.follow();
    }
    // Wakes the follower for the board's outputs (a limit to bring). Never
    // blocks; any thread.
    void follow() { switch_.follow(); }
    // Whether the board has not acknowledged the last enable or disable.
    bool isSwitchPending() const { return switch_.isPending(); }
    // Every status reading of the board's charger, on the command worker in
    // the order read: compared with the "enable" the board acknowledged last
    // (ChargerSwitch::onReading()). The caller acts on a lost "enable" (a
    // reset) and reports a board that keeps its charger idle.
    ChargerSwitch::Verdict onChargerReading(const ChargerSwitch::Reading& reading)
    {
        return switch_.onReading(reading);
    }
    // The board's own step after an "enable", and the pace at which an
    // "enable" lost again is taken as a reset again (EnableWatch::Pace).
    void setEnablePace(const EnableWatch::Pace& pace) { switch_.setEnablePace(pace); }
    EnableWatch::Pace enablePace() const { return switch_.enablePace(); }
    // An exchange with the board went unanswered (on the command worker).
    void onUnanswered() { switch_.onUnanswered(); }
    // Whether the board's charger may be on: the board reports no flag of
    // its switch (its charger state shows it only under a vehicle: 1 ready,
    // 2 charging; 0 at an empty connector whatever it was told), so it
    // is off only when tessard had the board acknowledge a "disable" last,
    // since the link to the board last came up.
    bool chargerMayBeOn() const { return switch_.told() != false; }
    // The link to the board was lost: what the board's charger does is not
    // known any more (chargerMayBeOn()).
    // An authorisation of 1 counts as unknown until the set-up that follows
    // publishes the identity there (the charger stays as the board has it;
    // that set-up judges the charge there first).
    void onBoardOutOfSight()
    {
        authorisation_.onSetUpDecided();
        (void)authorisation_.onOutOfSight();
        onBoardStartedAnew(false);
    }
    // Any sign that the board started anew (with `follow`), or a lost link:
    // what the board acknowledged of its switch is unknown (of its limit
    // too, through the path). After a start anew the charger is not enabled
    // before the set-up that follows publishes the identity there
    // (setVehicleSession()), and the follower is woken: it sends "disable"
    // as the next exchange, then the limit. Never blocks: the command
    // worker calls it.
    void onBoardStartedAnew(bool follow = true);
    // The board heard nothing for its communication time-out and fell back
    // to its lost-link settings: what it acknowledged of its switch is
    // unknown (of its limit too, through the path), and the follower is
    // woken: it sends the switch wanted as the next exchange ("enable" with
    // the limit right before it; "disable", then the limit). The identity
    // there stays (the board did not start anew). Never blocks: the command
    // worker calls it.
    void onBoardFellBack()
    {
        switch_.forget();
        switch_.follow();
    }
    // Waits until the follower has nothing left to send for the inputs
    // given so far (for tests).
    void awaitFollowed() { switch_.awaitFollowed(); }
    // What the stored availability and the inputs ask of the charger now,
    // a switch-off that waits for the action lock included (for tests).
    std::optional<bool> chargerWanted() const { return wantedCharger(); }

    // Hears the vehicle session the charger is told to charge for, before
    // the command goes out (and when the charger is kept on for another
    // identity); under the action lock, so it must not call back. Set
    // before the inputs come.
    using ConsentCallback = std::function<void(const std::string& session)>;
    void setConsentCallback(ConsentCallback callback);

    // Whether the files do not hold the state in memory yet: a write failed
    // and is tried again.
    bool isWritePending() const { return files_.isBehind(); }
    // The waits between the tries of a failed file write (default:
    // DelayedSave::restartStateBackoff(), 1 s doubling up to 1 min; tests
    // shorten them). The waiter looks every `first` whether a try is due.
    void setWriteBackoff(framework::DelayedSave::Backoff backoff);

    // Replaces the changed-keys callback (an empty one reports nothing).
    // Once it returns, the previous callback is no longer running or called.
    void setChangedKeysCallback(ChangedKeysCallback callback);

    // Any thread; never blocks on the board.
    std::uint32_t getAvailabilityState() const { return availabilityState_.load(); }
    bool isAvailabilityChangeScheduled() const { return waiter_.isScheduled(); }

    // Ends the charger's following: a pass that runs finishes, none follows,
    // and nothing more is sent to switch the charger but what
    // switchOffAtStop() sends. The PowerBoard calls it before the board's
    // set-up goes, so that its end leaves the charger as the board has it.
    // Idempotent; shutdown() does it too.
    void stopFollowing() { switch_.stop(); }

    // Ends the object's activity: the waiter is stopped and joined, nothing is
    // sent and nothing is reported any more; a scheduled change stays in its
    // file and waits for the end of the session after the next start. A file
    // write that waits for its retry is tried once more (logged at error
    // level with what the next start applies when it fails). Idempotent. The
    // PowerBoard calls it before the members that its callback reaches go.
    void shutdown();

    // STATE_DIRECTORY + "/availabilityState", else
    // "/var/lib/evse/tessard/availabilityState".
    static std::string getAvailabilityStatePath();

private:
    // 1 applied, 0 scheduled or already scheduled. `takesEffect` (when
    // given) runs before the board is switched for a result of 1; what it
    // throws leaves the board as it is. Needs actionMutex_.
    std::uint32_t applyLocked(std::uint32_t state, std::vector<std::string>& keys,
                              const std::function<void()>& takesEffect = {});
    // The charger state that the stored availability and the authorisation
    // ask for; nothing while an available connector's authorisation is
    // unknown. Off while a switch-off waits for the action lock (a change to
    // unavailable that takes effect at once, or a scheduled one that is due).
    std::optional<bool> wantedCharger() const;
    // switchOffForReset() and switchOffNow(), with the hold of each.
    void switchOffAndHold(FollowedAuthorisation::Hold hold, const std::function<void()>& first = {});
    // Sends `enable` now (the consent first), an enable decided again by
    // `stillWanted` as it goes out. Needs actionMutex_.
    void switchLocked(bool enable, const std::function<bool()>& stillWanted = {});
    // The consent for the identity the charger charges for. Needs actionMutex_.
    void consentLocked();
    // The follower's pass: brings the board to wantedCharger(); whether a
    // command went out.
    bool followPass();
    // Wakes the follower when an input changed something.
    void followIf(bool changed)
    {
        if (changed)
            switch_.follow();
    }
    // The waiter's work: the scheduled change once due, else a file retry.
    void carryOutScheduledChange();
    void retryWrites();
    // The files' write when it is due; the waiter's retries go on while
    // they are behind. Needs actionMutex_.
    void saveIfDueLocked();
    // Makes the files hold the state in memory now; what cannot be written
    // is left to the waiter's retries. Needs actionMutex_.
    void storeFilesLocked();
    // Leaves the files' missing write to the waiter's retries. Needs actionMutex_.
    void retryWritesLocked();
    void report(std::vector<std::string> keys);

    std::mutex actionMutex_;  // serialises the operations that switch the charger and the file writes
    std::atomic<std::uint32_t> availabilityState_{1};  // written under actionMutex_
    // changeAvailability() calls that will switch the charger off and wait
    // for the action lock or hold it.
    std::atomic<std::uint32_t> switchOffsAsked_{0};
    ChargerSwitch switch_;
    FollowedAuthorisation authorisation_;
    AvailabilityFiles files_;  // actionMutex_

    std::mutex callbackMutex_;  // guards changedKeysCallback_, held while it runs
    ChangedKeysCallback changedKeysCallback_;
    ConsentCallback consent_;   // set before the inputs come; called under actionMutex_
    std::string consented_;     // actionMutex_: the session consent_ heard last

    SessionEndWaiter waiter_;  // last: its thread reaches the members above
};

}  // namespace PowerBoardManager
