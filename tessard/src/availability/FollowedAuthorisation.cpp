#include "tessard/src/availability/FollowedAuthorisation.hpp"

#include "framework/Logger.hpp"

namespace PowerBoardManager {

namespace {

constexpr std::uint32_t authorised = 1;

}  // namespace

std::optional<bool> FollowedAuthorisation::mayCharge() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return mayChargeLocked();
}

std::optional<bool> FollowedAuthorisation::mayChargeLocked() const
{
    if (ownZero_ || withdrawing_ || resetHold_)
        return false;
    if (!reported_)
        return earlierChargeEnded_ ? std::optional<bool>(false) : std::nullopt;
    // A grant bound to the plug-in an empty connector awaits waits for the
    // count that confirms it: a car that plugged in and left between two
    // polls, and another after it, is another plug-in.
    return reported_->status == authorised &&
           (reported_->session.empty() || (reported_->session == vehicleSession_ && confirmed_));
}

FollowedAuthorisation::Switch FollowedAuthorisation::changeFrom(std::optional<bool> before) const
{
    const std::optional<bool> now = mayChargeLocked();
    if (!now || now == before)
        return Switch::None;
    return *now ? Switch::OnIfAvailable : Switch::Off;
}

FollowedAuthorisation::Switch FollowedAuthorisation::onReport(const Charging::GatewardenAuthorisation& report)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const std::optional<bool> before = mayChargeLocked();
    if (!reported_)
        WALLBOX_LOG(LOG_INFO, "Authorisation %u known: the charger follows it from now on", report.status);
    const bool boundElsewhere = report.status == authorised && !report.session.empty() &&
                                report.session != vehicleSession_;
    if (boundElsewhere && (!reported_ || *reported_ != report))
        WALLBOX_LOG(LOG_INFO, "Authorisation 1 of another vehicle session than the one at the connector: not "
                              "followed, the vehicle at the connector waits for one of its own");
    reported_ = report;
    ownZero_ = false;
    if (resetHold_ && !heldReport_) {
        heldReport_ = report;
    } else if (resetHold_ && report != *heldReport_) {
        resetHold_ = false;
        heldReport_.reset();
        WALLBOX_LOG(LOG_INFO, "gatewarden reports another authorisation than the one in force at the PowerBoard's "
                              "reset: the charger follows it again");
    }
    return changeFrom(before);
}

FollowedAuthorisation::Switch FollowedAuthorisation::onVehicleSession(const std::string& session, bool confirmed)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (session == vehicleSession_ && confirmed == confirmed_)
        return Switch::None;
    const std::optional<bool> before = mayChargeLocked();
    const bool another = session != vehicleSession_;
    // While gatewarden's word is unknown the charger is left as the board
    // has it for the charge there: that charge ends with its vehicle.
    if (another && !vehicleSession_.empty() && !reported_)
        earlierChargeEnded_ = true;
    vehicleSession_ = session;
    confirmed_ = confirmed;
    if (!another)
        return changeFrom(before);
    const Switch change = changeFrom(before);
    if (change == Switch::Off && reported_)
        WALLBOX_LOG(LOG_INFO, "The vehicle at the connector is another one than the one gatewarden's authorisation "
                              "is bound to: the charger is switched off");
    else if (change == Switch::Off)
        WALLBOX_LOG(LOG_INFO, "The vehicle at the connector is another one than the one whose charge the charger was "
                              "left on for until gatewarden's authorisation is read: the charger is switched off");
    return change;
}

FollowedAuthorisation::Switch FollowedAuthorisation::onWaitOver()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Known: gatewarden has reported, or this came before.
    if (reported_ || ownZero_)
        return Switch::None;
    const std::optional<bool> before = mayChargeLocked();
    ownZero_ = true;
    return changeFrom(before);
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
    const bool left = lastPilot_ && (*lastPilot_ == 1 || *lastPilot_ == 2) && pilot == 0;
    lastPilot_ = pilot;
    return left && endsWithTheVehicleLocked();
}

FollowedAuthorisation::Switch FollowedAuthorisation::endLeftSession()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // gatewarden is back, or has reported meanwhile.
    if (!endsWithTheVehicleLocked())
        return Switch::None;
    ownZero_ = true;
    WALLBOX_LOG(LOG_INFO, "The vehicle left while gatewarden is away: its session's authorisation ends, the charger "
                          "is switched off until gatewarden reports again");
    return Switch::Off;
}

void FollowedAuthorisation::endEarlierCharge()
{
    std::lock_guard<std::mutex> lock(mutex_);
    earlierChargeEnded_ = true;
}

FollowedAuthorisation::Switch FollowedAuthorisation::onWithdrawal(bool lasts)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const std::optional<bool> before = mayChargeLocked();
    withdrawing_ = lasts;
    return changeFrom(before);
}

void FollowedAuthorisation::holdOffAfterReset()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!resetHold_)
        heldReport_ = reported_;
    resetHold_ = true;
}

bool FollowedAuthorisation::heldOffAfterReset() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return resetHold_;
}

FollowedAuthorisation::Switch FollowedAuthorisation::onConnectorEmpty()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!resetHold_)
        return Switch::None;
    const std::optional<bool> before = mayChargeLocked();
    resetHold_ = false;
    heldReport_.reset();
    WALLBOX_LOG(LOG_INFO, "No vehicle at the connector since the PowerBoard's reset: the charger follows gatewarden's "
                          "authorisation again");
    return changeFrom(before);
}

void FollowedAuthorisation::stop()
{
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
}

}  // namespace PowerBoardManager
