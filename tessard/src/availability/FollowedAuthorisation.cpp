#include "tessard/src/availability/FollowedAuthorisation.hpp"

#include "framework/Logger.hpp"

#include <exception>
#include <utility>

namespace PowerBoardManager {

namespace {

constexpr std::uint32_t notAuthorised = 0;
constexpr std::uint32_t authorised = 1;

}  // namespace

std::optional<bool> FollowedAuthorisation::mayCharge() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return mayChargeLocked();
}

std::optional<bool> FollowedAuthorisation::mayChargeLocked() const
{
    // Free charging authorises every vehicle, a held one too.
    if (hold_.lasts() && !(followed_ == authorised && tag_ && tag_->isFreeCharging()))
        return false;
    if (!followed_)
        return earlierChargeEnded_ ? std::optional<bool>(false) : std::nullopt;
    return *followed_ == authorised;
}

void FollowedAuthorisation::holdLocked(Effect& effect)
{
    if (reported_ && hold_.endedBy(*reported_, tag_)) {
        if (*reported_ == notAuthorised)
            WALLBOX_LOG(LOG_INFO, "Authorisation 0: the vehicle at the connector waits no more for the end of the "
                                  "session before, the next authorisation is its own");
        else
            WALLBOX_LOG(LOG_INFO, "Authorisation 1 of another tag than the session's before: it is the vehicle's "
                                  "own, the vehicle at the connector waits no more");
        effect.holdEnded = hold_.end();
    } else if (reported_ && hold_.learn(*reported_, tag_)) {
        WALLBOX_LOG(LOG_INFO, "The tag of the session before was not known: the tag of gatewarden's authorisation "
                              "now counts as that session's");
    }
}

bool FollowedAuthorisation::withdrawalWantedLocked(std::uint32_t status,
                                                   const std::optional<Charging::AuthorizedTag>& tag) const
{
    return !stopping_ && hold_.wantsWithdrawal(status, tag);
}

bool FollowedAuthorisation::reportWantsWithdrawalLocked() const
{
    return reported_ && withdrawalWantedLocked(*reported_, tag_);
}

void FollowedAuthorisation::sessionLocked(Effect& effect, SessionTag session)
{
    if (reportWantsWithdrawalLocked())
        effect.askWithdrawal = true;
    // While a hold lasts the session's tag is the earlier one; then the tag
    // of the 1 that is followed. gatewarden publishes a new authorisation's
    // status before its tag: a 1 that comes with no tag reported since the
    // last status leaves the session's tag unknown until the tag comes (a
    // tag of the session before must never stand for it).
    std::optional<std::string> tag;
    if (hold_.lasts()) {
        if (!hold_.earlierTag())
            return;
        tag = hold_.earlierTag();
    } else if (followed_ != authorised || reported_ != authorised || session == SessionTag::Kept) {
        return;
    } else if (session == SessionTag::Confirmed && tag_) {
        tag = tag_->digest;
    }
    if (tag == sessionTag_)
        return;
    sessionTag_ = tag;
    effect.sessionTag = tag.value_or(std::string());
}

FollowedAuthorisation::Effect FollowedAuthorisation::onReport(std::uint32_t status)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Effect effect;
    const bool becameAuthorised = status == authorised && reported_ != authorised;
    // The tag reported last belongs to this status when it came after the
    // status before (a read gives the tag first); otherwise it may be the
    // one before.
    const bool tagCurrent = std::exchange(tagSinceReport_, false);
    reported_ = status;
    holdLocked(effect);
    if (followed_ != status) {
        if (!followed_)
            WALLBOX_LOG(LOG_INFO, "Authorisation %u known: the charger follows it from now on", status);
        followed_ = status;
        if (status == notAuthorised) {
            effect.change = Switch::Off;
        } else if (status == authorised) {
            if (mayChargeLocked() == true)
                effect.change = Switch::OnIfAvailable;
            else
                WALLBOX_LOG(LOG_INFO, "Authorisation 1 not followed: it is the session's before, the vehicle at "
                                      "the connector waits for one of its own");
        }
    }
    sessionLocked(effect, !becameAuthorised ? SessionTag::Kept
                          : tagCurrent      ? SessionTag::Confirmed
                                            : SessionTag::Unconfirmed);
    return effect;
}

FollowedAuthorisation::Effect FollowedAuthorisation::onTag(const Charging::AuthorizedTag& tag)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Effect effect;
    const bool wasYes = mayChargeLocked() == true;
    tag_ = tag;
    tagSinceReport_ = true;
    if (stopping_)
        return effect;
    holdLocked(effect);
    sessionLocked(effect, SessionTag::Confirmed);
    const bool isYes = mayChargeLocked() == true;
    if (!wasYes && isYes)
        effect.change = Switch::OnIfAvailable;
    else if (wasYes && !isYes)
        effect.change = Switch::Off;
    return effect;
}

FollowedAuthorisation::Effect FollowedAuthorisation::onWaitOver()
{
    std::lock_guard<std::mutex> lock(mutex_);
    Effect effect;
    // Known: gatewarden has reported, or this came before.
    if (followed_)
        return effect;
    // Not gatewarden's word: a hold goes on waiting for gatewarden's 0.
    followed_ = notAuthorised;
    effect.change = Switch::Off;
    return effect;
}

void FollowedAuthorisation::onPresence(bool present)
{
    std::lock_guard<std::mutex> lock(mutex_);
    present_ = present;
}

bool FollowedAuthorisation::onPilot(std::int32_t pilot)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const bool left = lastPilot_ && (*lastPilot_ == 1 || *lastPilot_ == 2) && pilot == 0;
    lastPilot_ = pilot;
    return left && !present_ && followed_ != notAuthorised && !(tag_ && tag_->isFreeCharging()) && !stopping_;
}

FollowedAuthorisation::Effect FollowedAuthorisation::endLeftSession()
{
    std::lock_guard<std::mutex> lock(mutex_);
    Effect effect;
    // gatewarden is back, or has reported meanwhile.
    if (present_ || followed_ == notAuthorised || (tag_ && tag_->isFreeCharging()) || stopping_)
        return effect;
    followed_ = notAuthorised;
    WALLBOX_LOG(LOG_INFO, "The vehicle left while gatewarden is away: its session's authorisation ends, the charger "
                          "is switched off until gatewarden reports again");
    effect.change = Switch::Off;
    return effect;
}

FollowedAuthorisation::Effect FollowedAuthorisation::endEarlierCharge(bool vehicleWaits,
                                                                      std::function<void()> waitEnded)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Effect effect;
    earlierChargeEnded_ = true;
    if (!vehicleWaits)
        return effect;
    // gatewarden's last word was 0: the session before has no authorisation
    // left, and no 0 would come to end a hold.
    if (reported_ == notAuthorised) {
        WALLBOX_LOG(LOG_INFO, "gatewarden's last authorisation is 0: the next one is the vehicle's own");
        hold_.end();
        effect.holdEnded = std::move(waitEnded);
        return effect;
    }
    hold_.start(sessionTag_, std::move(waitEnded));
    // Asked for at once when gatewarden's 1 of the earlier tag is known,
    // else at its first report (a read that fails is asked again).
    holdLocked(effect);
    sessionLocked(effect, SessionTag::Kept);
    return effect;
}

bool FollowedAuthorisation::isHeld() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return hold_.lasts() && !stopping_;
}

bool FollowedAuthorisation::withdrawalWanted(const Charging::GatewardenAuthorisation& now)
{
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!withdrawalWantedLocked(now.status, now.tag))
            return false;
        first = hold_.firstWithdrawalLog();
    }
    WALLBOX_LOG(first ? LOG_INFO : LOG_DEBUG,
                "Asking gatewarden to withdraw its authorisation: it is the session's before, the vehicle at the "
                "connector waits for one of its own");
    return true;
}

void FollowedAuthorisation::restoreSessionTag(std::optional<std::string> digest)
{
    std::lock_guard<std::mutex> lock(mutex_);
    sessionTag_ = std::move(digest);
}

std::optional<std::string> FollowedAuthorisation::sessionTag() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return sessionTag_;
}

void FollowedAuthorisation::finish(Effect& effect)
{
    if (auto ended = std::exchange(effect.holdEnded, {}))
        ended();
    if (effect.sessionTag) {
        std::lock_guard<std::mutex> lock(sessionTagMutex_);
        if (sessionTagChanged_)
            sessionTagChanged_(*effect.sessionTag);
    }
    if (effect.askWithdrawal) {
        std::lock_guard<std::mutex> lock(withdrawalMutex_);
        if (askWithdrawal_) {
            try {
                askWithdrawal_();
            } catch (const std::exception& error) {
                WALLBOX_LOG(LOG_WARNING, "Asking gatewarden to withdraw its authorisation failed: %s", error.what());
            }
        }
    }
}

void FollowedAuthorisation::setWithdrawal(std::function<void()> askWithdrawal)
{
    {
        std::lock_guard<std::mutex> lock(withdrawalMutex_);
        askWithdrawal_ = std::move(askWithdrawal);
    }
    // A hold that began before with gatewarden's 1 of the earlier tag
    // known is asked for now.
    Effect effect;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        effect.askWithdrawal = reportWantsWithdrawalLocked();
    }
    finish(effect);
}

void FollowedAuthorisation::setSessionTagCallback(std::function<void(const std::string&)> sessionTagChanged)
{
    std::lock_guard<std::mutex> lock(sessionTagMutex_);
    sessionTagChanged_ = std::move(sessionTagChanged);
}

void FollowedAuthorisation::stop()
{
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
}

}  // namespace PowerBoardManager
