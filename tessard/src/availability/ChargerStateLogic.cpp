#include "tessard/src/availability/ChargerStateLogic.hpp"

#include "framework/Logger.hpp"

#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <utility>

namespace PowerBoardManager {

namespace {

constexpr std::uint32_t available = 1;
constexpr std::uint32_t unavailable = 0;

}  // namespace

ChargerStateLogic::ChargerStateLogic(std::string stateFile, ChargerSwitch::Path path)
    : switch_(std::move(path)),
      files_(std::move(stateFile),
             [this] {
                 return AvailabilityFiles::InMemory{availabilityState_.load(), waiter_.isScheduled()};
             }),
      waiter_([this] { carryOutScheduledChange(); }, [this] { retryWrites(); })
{
    availabilityState_ = files_.storedState().value_or(available);
    switch_.start([this] { return followPass(); });
    if (!files_.storedSchedule())
        return;
    std::lock_guard<std::mutex> action(actionMutex_);
    if (availabilityState_ != available) {
        // Carried out already: the state was stored before the schedule was
        // cleared. A schedule left beside it would come back with a later
        // change to available.
        storeFilesLocked();
        return;
    }
    WALLBOX_LOG(LOG_INFO, "Availability change to unavailable scheduled before the restart: carried out when "
                          "morvend reports the end of the session");
    waiter_.schedule(waiter_.check().mark);
}

ChargerStateLogic::~ChargerStateLogic() { shutdown(); }

std::string ChargerStateLogic::getAvailabilityStatePath()
{
    const char* directory = std::getenv("STATE_DIRECTORY");
    if (directory == nullptr)
        return "/var/lib/evse/tessard/availabilityState";
    return std::string(directory) + "/availabilityState";
}

std::uint32_t ChargerStateLogic::changeAvailability(std::uint32_t state)
{
    // A change that will switch the charger off counts from now on, ahead of
    // the action lock: an "enable" under way (its limit at the board, or
    // tried again) goes out as "disable". Not for one that waits for the end
    // of a session, nor in Preparing (refused below).
    // One that does not take effect after all (refused, or scheduled as a
    // session began meanwhile) wakes the follower: the charger follows the
    // inputs again.
    struct SwitchOff {
        ChargerStateLogic* logic = nullptr;
        ~SwitchOff()
        {
            if (!logic)
                return;
            --logic->switchOffsAsked_;
            logic->switch_.follow();
        }
    } switchOff;
    if (state != available && availabilityState_ == available) {
        try {
            if (!waiter_.check().sessionMayRun) {
                ++switchOffsAsked_;
                switchOff.logic = this;
            }
        } catch (const std::exception&) {
            // Preparing: refused under the lock.
        }
    }
    std::vector<std::string> keys;
    std::uint32_t result = 1;
    {
        std::lock_guard<std::mutex> action(actionMutex_);
        // A state in effect whose write failed goes first: whatever this
        // request is answered, a restart must find what is in effect.
        if (files_.isBehind() && !files_.saveNow())
            throw files_.cannotStoreLastWrite();
        if (const std::uint32_t before = availabilityState_.load(); state != before) {
            // On disk before the board switches: a change answered "in
            // effect" must survive a power cut. One the board refuses puts
            // the stored state back.
            const std::optional<std::uint32_t> previous = files_.storedState();
            bool stored = false;
            const auto store = [&] {
                if (const std::string error = files_.writeState(state); !error.empty())
                    throw AvailabilityFiles::cannotStore(AvailabilityFiles::stateContent, files_.stateFile(), error);
                stored = true;
                // A schedule beside an available state would make the
                // connector unavailable after the next start.
                if (state == available && files_.storedSchedule()) {
                    if (const std::string error = files_.writeSchedule(false); !error.empty())
                        throw AvailabilityFiles::cannotStore(AvailabilityFiles::scheduleContent,
                                                             files_.scheduleFile(), error);
                }
            };
            try {
                result = applyLocked(state, keys, store);
            } catch (...) {
                if (stored) {
                    files_.putBack(state, previous);
                    if (files_.isBehind())
                        retryWritesLocked();
                }
                throw;
            }
            if (result == 1) {
                availabilityState_ = state;
                keys.push_back("AvailabilityState");
            }
        }
        // A change in effect ends a waiting change to unavailable: cancelled
        // by 1, fulfilled by 0. Otherwise the waiter would still make the
        // connector unavailable when the session ends.
        if (result == 1 && waiter_.isScheduled()) {
            const std::string error = files_.storedSchedule() ? files_.writeSchedule(false) : std::string();
            // Cancelled by 1 (nothing else changed): a schedule left on disk
            // would come back with the next start. Fulfilled by another
            // state, stored already: the next start drops a schedule beside
            // a state that is not available, and the retries clear it.
            if (!error.empty() && state == available)
                throw AvailabilityFiles::cannotStore(AvailabilityFiles::scheduleContent, files_.scheduleFile(),
                                                     error);
            if (waiter_.cancel()) {
                WALLBOX_LOG(LOG_INFO, "Scheduled availability change dropped by a change to %u", state);
                keys.push_back("AvailabilityChangeScheduled");
            }
            if (!error.empty())
                retryWritesLocked();
        }
    }
    report(std::move(keys));
    return result;
}

std::uint32_t ChargerStateLogic::applyAvailability(std::uint32_t state)
{
    std::vector<std::string> keys;
    std::uint32_t result = 0;
    {
        std::lock_guard<std::mutex> action(actionMutex_);
        result = applyLocked(state, keys);
    }
    report(std::move(keys));
    return result;
}

std::uint32_t ChargerStateLogic::applyLocked(std::uint32_t state, std::vector<std::string>& keys,
                                             const std::function<void()>& takesEffect)
{
    if (state == available) {
        const std::optional<bool> authorised = authorisation_.mayCharge();
        if (takesEffect)
            takesEffect();
        // Unknown: the board's charger stays as it is until gatewarden is read.
        if (!authorised)
            return 1;
        // An "enable" has the limit right before it and is decided again as
        // it goes out: a reading that came meanwhile (another car) or a
        // limit the board did not take turns it into a "disable".
        switchLocked(*authorised, [this] { return authorisation_.mayCharge() == true; });
        return 1;
    }
    const SessionEndWaiter::Check check = waiter_.check();
    if (check.sessionMayRun && check.waits)
        return 0;
    if (!check.sessionMayRun) {
        if (takesEffect)
            takesEffect();
        switchLocked(false);
        return 1;
    }
    // On disk before the caller hears "scheduled": one that lived in memory
    // only would be lost with a power cut.
    if (const std::string error = files_.writeSchedule(true); !error.empty())
        throw AvailabilityFiles::cannotStore(AvailabilityFiles::scheduleContent, files_.scheduleFile(), error);
    if (!waiter_.schedule(check.mark))
        return 0;  // stopping: the file holds it, the next start carries it out
    keys.push_back("AvailabilityChangeScheduled");
    return 0;
}

std::optional<bool> ChargerStateLogic::wantedCharger() const
{
    if (availabilityState_ != available || switchOffsAsked_ != 0 || waiter_.isDue())
        return false;
    return authorisation_.mayCharge();
}

void ChargerStateLogic::consentLocked()
{
    const std::string session = authorisation_.vehicleSession();
    if (!consent_ || session == consented_)
        return;
    consented_ = session;
    consent_(session);
}

void ChargerStateLogic::switchLocked(bool enable, const std::function<bool()>& stillWanted)
{
    if (enable)
        consentLocked();
    (void)switch_.set(enable, stillWanted);
}

bool ChargerStateLogic::followPass()
{
    std::lock_guard<std::mutex> action(actionMutex_);
    if (waiter_.stopped())
        return false;
    // One command per pass (the limit and the "enable" after it count as
    // one): the next pass looks at the inputs again.
    std::optional<bool> wanted = wantedCharger();
    // Asked again as the "enable" goes out (on the command worker): an input
    // that came while it waited for the board turns it into a "disable".
    const auto stillWanted = [this] { return wantedCharger() == true; };
    // The way down first: a "disable" is the next exchange, ahead of any
    // limit to send.
    if (wanted == false && switch_.needs(false))
        return switch_.bringTo(false);
    // A board that keeps another limit than the one it acknowledged, above
    // the one wanted: the charger goes off first. It stays off until a
    // reading shows the limit, and no "enable" is tried meanwhile (each would
    // go out as a "disable" to a charger that is off).
    const bool offForLimit = switch_.offForLimit();
    if (wanted == true && offForLimit && switch_.needs(false))
        return switch_.bringTo(false);
    // The way up: the limit wanted, then "enable" as the next exchange.
    if (wanted == true && !offForLimit && switch_.needs(true)) {
        consentLocked();
        return switch_.bringTo(true, stillWanted);
    }
    // The charger stays as it is: the limit follows what is wanted.
    const std::optional<bool> limit = switch_.bringLimit();
    if (limit == true)
        return true;
    // Never on above the limit wanted: one the board did not take switches
    // the charger off, a limit given since the step above goes first.
    if (wanted == true && !switch_.limitHeld()) {
        if (!limit && switch_.limitBehind())
            return true;
        return switch_.bringTo(false);
    }
    // Also when the charger stays on: it now charges for this identity.
    if (wanted == true)
        consentLocked();
    return false;
}

void ChargerStateLogic::onBoardStartedAnew(bool follow)
{
    // A set-up follows (at the next status poll, or once the link is back).
    if (follow)
        authorisation_.onSetUpDecided();
    switch_.forget();
    if (!follow)
        return;
    authorisation_.holdOffUntilIdentity();
    switch_.follow();
}

void ChargerStateLogic::setConsentCallback(ConsentCallback callback)
{
    std::lock_guard<std::mutex> action(actionMutex_);
    consent_ = std::move(callback);
}

void ChargerStateLogic::reapplyAvailability()
{
    {
        // What the board may have lost (a start anew, a lost link) counts as
        // unknown already (onBoardStartedAnew): what it acknowledged since is
        // what it has.
        std::lock_guard<std::mutex> action(actionMutex_);
        if (!wantedCharger())
            WALLBOX_LOG(LOG_INFO, "Charger left as the PowerBoard has it until gatewarden's authorisation is read");
    }
    switch_.follow();
    switch_.awaitFollowed();
}

void ChargerStateLogic::onAuthorisation(const Charging::GatewardenAuthorisation& authorisation)
{
    followIf(authorisation_.onReport(authorisation));
}

void ChargerStateLogic::onVehicleSession(const std::string& session, bool confirmed)
{
    followIf(authorisation_.onVehicleSession(session, confirmed));
}

void ChargerStateLogic::endChargeAtSetUp()
{
    authorisation_.endEarlierCharge();
    authorisation_.holdOffUntilIdentity();
    switch_.follow();
}

void ChargerStateLogic::switchOffForReset(const std::function<void()>& first)
{
    switchOffAndHold(FollowedAuthorisation::Hold::Reset, first);
}

void ChargerStateLogic::switchOffNow()
{
    // A device's log shows when an update switched the charger off.
    WALLBOX_LOG(LOG_INFO, "The update side asks for the charger to be switched off: it stays off until a set-up of "
                          "the PowerBoard decided after this (a reset or a lost link seen from now on, or a start of "
                          "tessard) has run");
    switchOffAndHold(FollowedAuthorisation::Hold::UpdateSide);
}

void ChargerStateLogic::switchOffAndHold(FollowedAuthorisation::Hold hold, const std::function<void()>& first)
{
    // Before the action lock: an "enable" the follower has under way goes
    // out as "disable".
    authorisation_.holdOff(hold);
    if (first)
        first();
    // Under the action lock: the follower sends nothing in between.
    std::lock_guard<std::mutex> action(actionMutex_);
    switchLocked(false);
}

void ChargerStateLogic::switchOffAtStop()
{
    std::lock_guard<std::mutex> action(actionMutex_);
    if (wantedCharger() != false || !switch_.needs(false))
        return;
    try {
        (void)switch_.set(false);
        WALLBOX_LOG(LOG_INFO, "The charger is switched off before tessard stops, as the latest inputs ask");
    } catch (const std::exception& error) {
        WALLBOX_LOG(LOG_WARNING,
                    "Switching the charger off before tessard stops failed: %s; the next start switches it off",
                    error.what());
    }
}

void ChargerStateLogic::enableCharger()
{
    std::lock_guard<std::mutex> action(actionMutex_);
    switchLocked(true);
}

void ChargerStateLogic::endWithdrawal() { followIf(authorisation_.onWithdrawal(false)); }

void ChargerStateLogic::onAuthorisationWaitOver() { followIf(authorisation_.onWaitOver()); }

void ChargerStateLogic::onChargingSessionStatusChanged(std::uint32_t status) { waiter_.onSessionStatus(status); }

void ChargerStateLogic::onConnectorStatusChanged(std::uint32_t status) { waiter_.onConnectorStatus(status); }

void ChargerStateLogic::onAuthorizerPresence(bool present) { authorisation_.onPresence(present); }

void ChargerStateLogic::onPilotState(std::int32_t pilot) { followIf(authorisation_.onPilot(pilot)); }

void ChargerStateLogic::carryOutScheduledChange()
{
    std::vector<std::string> keys;
    {
        std::lock_guard<std::mutex> action(actionMutex_);
        if (waiter_.stopped())
            return;
        if (!waiter_.isDue()) {
            saveIfDueLocked();  // dropped while this thread waited for the board
            return;
        }
        WALLBOX_LOG(LOG_DEBUG, "Session stopped; Disabling charger!");
        try {
            switchLocked(false);
        } catch (const std::exception& error) {
            // Unavailable all the same: the board set-up re-applies the
            // stored state once the board answers again.
            WALLBOX_LOG(LOG_ERR, "Disabling the charger at the end of the session failed: %s", error.what());
        }
        // The state first: a crash between the two writes leaves a schedule
        // beside an unavailable state, which the next start drops. A state
        // that cannot be written keeps the schedule on disk, so that the
        // next start still carries the change out; both are written again
        // when the disk allows (by the waiter).
        const bool written = files_.write(unavailable, false);
        availabilityState_ = unavailable;
        waiter_.carriedOut();
        if (!written) {
            retryWritesLocked();
            WALLBOX_LOG(LOG_WARNING,
                        "Availability change to unavailable carried out but not stored (%s: %s): until it is "
                        "written again the next start applies %s",
                        files_.lastFailedPath().c_str(), files_.lastFailure().c_str(), files_.nextStart().c_str());
        }
        keys = {"AvailabilityState", "AvailabilityChangeScheduled"};
    }
    report(std::move(keys));
}

void ChargerStateLogic::retryWrites()
{
    std::lock_guard<std::mutex> action(actionMutex_);
    if (!waiter_.stopped())
        saveIfDueLocked();
}

void ChargerStateLogic::saveIfDueLocked()
{
    if (files_.isBehind() && files_.saveIfDue())
        WALLBOX_LOG(LOG_INFO, "Availability written again: the next start applies %s", files_.nextStart().c_str());
    waiter_.wantRetries(files_.isBehind());
}

void ChargerStateLogic::storeFilesLocked()
{
    if (!files_.saveNow())
        retryWritesLocked();
}

void ChargerStateLogic::retryWritesLocked()
{
    files_.markBehind();
    waiter_.wantRetries(true);
}

void ChargerStateLogic::setChangedKeysCallback(ChangedKeysCallback callback)
{
    std::lock_guard<std::mutex> lock(callbackMutex_);
    changedKeysCallback_ = std::move(callback);
}

void ChargerStateLogic::report(std::vector<std::string> keys)
{
    if (keys.empty())
        return;
    std::lock_guard<std::mutex> lock(callbackMutex_);
    if (!changedKeysCallback_)
        return;
    try {
        changedKeysCallback_(std::move(keys));
    } catch (const std::exception& error) {
        WALLBOX_LOG(LOG_ERR, "Availability changed-keys callback failed: %s", error.what());
    } catch (...) {
        WALLBOX_LOG(LOG_ERR, "Availability changed-keys callback failed with an unknown exception");
    }
}

void ChargerStateLogic::shutdown()
{
    {
        // The action lock lets a change that is being carried out finish
        // with both of its files written.
        std::lock_guard<std::mutex> action(actionMutex_);
        const bool first = !waiter_.stopped();
        if (first && files_.isBehind() && !files_.saveNow())
            WALLBOX_LOG(LOG_ERR, "Availability state %u not stored at the stop (%s: %s): the next start applies %s",
                        availabilityState_.load(), files_.lastFailedPath().c_str(), files_.lastFailure().c_str(),
                        files_.nextStart().c_str());
        if (waiter_.beginStop())
            WALLBOX_LOG(LOG_INFO, "Availability change to unavailable stays scheduled for the next start");
        authorisation_.stop();
    }
    // Its passes do nothing from now on; not under the action lock, which
    // a pass takes.
    switch_.stop();
    {
        // Waits for a running report; none is made afterwards.
        std::lock_guard<std::mutex> lock(callbackMutex_);
        changedKeysCallback_ = nullptr;
    }
    waiter_.stop();
}

void ChargerStateLogic::setWriteBackoff(framework::DelayedSave::Backoff backoff)
{
    {
        std::lock_guard<std::mutex> action(actionMutex_);
        files_.setBackoff(backoff);
    }
    waiter_.setRetryLook(backoff.first);
}

}  // namespace PowerBoardManager
