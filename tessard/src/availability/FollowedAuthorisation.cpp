#include "tessard/src/availability/FollowedAuthorisation.hpp"

#include "framework/Logger.hpp"

#include <utility>

namespace PowerBoardManager {

namespace {

constexpr std::uint32_t authorised = 1;

bool showsVehicle(std::int32_t pilot) { return pilot == 1 || pilot == 2; }  // connected, ready

}  // namespace

std::optional<bool> FollowedAuthorisation::mayCharge() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return mayChargeLocked();
}

std::optional<bool> FollowedAuthorisation::mayChargeLocked() const
{
    if (ownZero_ || withdrawing_ || resetHold_.on || updateHold_.on || setUpHold_)
        return false;
    if (!reported_)
        return earlierChargeEnded_ ? std::optional<bool>(false) : std::nullopt;
    // A grant bound to the plug-in an empty connector awaits waits for the
    // count that confirms it: a car that plugged in and left between two
    // polls, and another after it, is another plug-in.
    const bool may = reported_->status == authorised &&
                     (reported_->session.empty() || (reported_->session == vehicleSession_ && confirmed_));
    // Not before the set-up after a lost link has judged the charge there.
    if (may && outOfSight_)
        return std::nullopt;
    return may;
}

bool FollowedAuthorisation::onReport(const Charging::GatewardenAuthorisation& report)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!reported_)
        WALLBOX_LOG(LOG_INFO, "Authorisation %u known: the charger follows it from now on", report.status);
    const bool boundElsewhere = report.status == authorised && !report.session.empty() &&
                                report.session != vehicleSession_;
    if (boundElsewhere && (!reported_ || *reported_ != report))
        WALLBOX_LOG(LOG_INFO, "Authorisation 1 of another vehicle session than the one at the connector: not "
                              "followed, the vehicle at the connector waits for one of its own");
    const bool changed = !reported_ || *reported_ != report || ownZero_;
    reported_ = report;
    ownZero_ = false;
    for (SwitchOffHold* hold : {&resetHold_, &updateHold_}) {
        if (!hold->on)
            continue;
        if (!hold->heldReport)
            hold->heldReport = report;
        else if (report != *hold->heldReport)
            (void)endLocked(*hold, "gatewarden reports another authorisation than the one in force at ",
                            ": the charger follows it again");
    }
    return changed;
}

bool FollowedAuthorisation::onVehicleSession(const std::string& session, bool confirmed)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return onVehicleSessionLocked(session, confirmed);
}

bool FollowedAuthorisation::onSetUpIdentity(const std::string& session, bool confirmed)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const bool wasOutOfSight = std::exchange(outOfSight_, false);
    const bool held = std::exchange(setUpHold_, false) || wasOutOfSight;
    // The set-up re-applies the availability: the update side's switch-off
    // ends with the first one decided after it (that read the board since).
    const bool updated =
        updateHold_.on && setUpsRead_ > updateHold_.decided &&
        endLocked(updateHold_, "The PowerBoard's set-up since ",
                  " has run: the charger follows the availability and gatewarden's authorisation again");
    return onVehicleSessionLocked(session, confirmed) || held || updated;
}

bool FollowedAuthorisation::onVehicleSessionLocked(const std::string& session, bool confirmed)
{
    if (session == vehicleSession_ && confirmed == confirmed_)
        return false;
    const std::optional<bool> before = mayChargeLocked();
    const bool another = session != vehicleSession_;
    // While gatewarden's word is unknown the charger is left as the board
    // has it for the charge there: that charge ends with its vehicle.
    if (another && !vehicleSession_.empty() && !reported_)
        earlierChargeEnded_ = true;
    vehicleSession_ = session;
    confirmed_ = confirmed;
    if (another && before == true && mayChargeLocked() == false)
        WALLBOX_LOG(LOG_INFO, "The vehicle at the connector is another one than the one gatewarden's authorisation "
                              "is bound to: the charger is to be switched off");
    else if (another && !before && mayChargeLocked() == false)
        WALLBOX_LOG(LOG_INFO, "The vehicle at the connector is another one than the one whose charge the charger was "
                              "left on for until gatewarden's authorisation is read: the charger is to be switched off");
    return true;
}

bool FollowedAuthorisation::onWaitOver()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Known: gatewarden has reported, or this came before.
    if (reported_ || ownZero_)
        return false;
    ownZero_ = true;
    return true;
}

std::string FollowedAuthorisation::vehicleSession() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return vehicleSession_;
}

void FollowedAuthorisation::onPresence(bool present)
{
    std::lock_guard<std::mutex> lock(mutex_);
    present_ = present;
}

bool FollowedAuthorisation::endsWithTheVehicleLocked() const
{
    if (present_ || ownZero_ || stopping_)
        return false;
    // Unknown: nobody vouches for what the board's charger does. One bound
    // to a vehicle has ended with the identity's change already.
    return !reported_ || (reported_->status == authorised && reported_->session.empty() &&
                          !reported_->isFreeCharging());
}

bool FollowedAuthorisation::onPilot(std::int32_t pilot)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_)
        return false;
    const bool left = lastPilot_ && showsVehicle(*lastPilot_) && pilot == 0;
    lastPilot_ = pilot;
    if (pilot != 0)
        return false;
    bool changed = false;
    // The session's end first: its 0 of tessard's own keeps the charger off.
    if (left && endsWithTheVehicleLocked()) {
        ownZero_ = true;
        changed = true;
        WALLBOX_LOG(LOG_INFO, "The vehicle left while gatewarden is away: its session's authorisation ends, the "
                              "charger is to be off until gatewarden reports again");
    }
    if (!reported_ && !earlierChargeEnded_) {
        // What the board was left with belongs to the vehicle there at the
        // start, if any: none now, and whatever plugs in next was not
        // there when an authorisation that may be in force was granted.
        earlierChargeEnded_ = true;
        changed = true;
        WALLBOX_LOG(LOG_INFO, "No vehicle at the connector while gatewarden's authorisation is not known: the "
                              "charger is to be off until it is read");
    }
    for (SwitchOffHold* hold : {&resetHold_, &updateHold_})
        changed = endLocked(*hold, "No vehicle at the connector since ",
                            ": the charger follows gatewarden's authorisation again") ||
                  changed;
    return changed;
}

void FollowedAuthorisation::endEarlierCharge()
{
    std::lock_guard<std::mutex> lock(mutex_);
    earlierChargeEnded_ = true;
}

bool FollowedAuthorisation::onOutOfSight()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return !std::exchange(outOfSight_, true);
}

void FollowedAuthorisation::holdOffUntilIdentity()
{
    std::lock_guard<std::mutex> lock(mutex_);
    setUpHold_ = true;
}

bool FollowedAuthorisation::onWithdrawal(bool lasts)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(withdrawing_, lasts) != lasts;
}

void FollowedAuthorisation::holdOff(Hold which)
{
    std::lock_guard<std::mutex> lock(mutex_);
    SwitchOffHold& hold = which == Hold::Reset ? resetHold_ : updateHold_;
    if (!hold.on)
        hold.heldReport = reported_;
    hold.on = true;
    hold.decided = setUpsDecided_;
}

void FollowedAuthorisation::onSetUpDecided()
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++setUpsDecided_;
}

void FollowedAuthorisation::onSetUpRead()
{
    std::lock_guard<std::mutex> lock(mutex_);
    setUpsRead_ = setUpsDecided_;
}

bool FollowedAuthorisation::endLocked(SwitchOffHold& hold, const char* before, const char* after)
{
    if (!hold.on)
        return false;
    hold.on = false;
    hold.heldReport.reset();
    WALLBOX_LOG(LOG_INFO, "%s%s%s", before, hold.at.c_str(), after);
    return true;
}

void FollowedAuthorisation::stop()
{
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
}

}  // namespace PowerBoardManager
