#pragma once

#include "interfaces/AuthorizedTag.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace PowerBoardManager {

// The hold of a vehicle that came in place of another one (a swap the
// board set-up found: another boot, another plug-in than the one tessard
// saw): the authorisation gatewarden holds may be the session's before, and
// the vehicle at the connector must not charge on it. The hold knows that
// session's tag by its digest (kept in "vehicleSession.json"), so that an
// authorisation of another tag, given for the vehicle there now (also while
// tessard was away), is that vehicle's own.
//
// While it lasts, gatewarden's authorisation of the earlier tag is withdrawn
// (wantsWithdrawal(): the one condition for it). It ends when gatewarden
// reports 0 (the earlier session's authorisation has ended: the next one is
// the vehicle's own) or an authorisation of another tag.
//
// Without the earlier tag (a record of an older version) every tag counts
// as the earlier one, until the hold has seen one at 1: that is the earlier
// one from then on, so a later tap of another tag is the vehicle's own.
//
// A plain value: not thread-safe, its owner guards it
// (FollowedAuthorisation).
class AuthorisationHold {
public:
    // Starts a hold of the session of `earlierTag` (nothing: not known);
    // `ended` is what end() hands back.
    void start(std::optional<std::string> earlierTag, std::function<void()> ended);
    bool lasts() const { return lasts_; }
    const std::optional<std::string>& earlierTag() const { return earlierTag_; }

    // Whether `tag` may be the earlier session's: the same digest, or either
    // one not known.
    bool isEarlier(const std::optional<Charging::AuthorizedTag>& tag) const;
    // Whether gatewarden's `status` with `tag` ends the hold: 0, or 1 of a
    // tag known to be another one.
    bool endedBy(std::uint32_t status, const std::optional<Charging::AuthorizedTag>& tag) const;
    // Whether gatewarden's authorisation `status` with `tag` is to be
    // withdrawn: the hold lasts and it is the earlier session's 1 (free
    // charging's authorises every vehicle and is left alone).
    bool wantsWithdrawal(std::uint32_t status, const std::optional<Charging::AuthorizedTag>& tag) const;
    // Takes gatewarden's `status` with `tag`: a hold that knows no earlier
    // tag takes the tag of its first 1 (not free charging's) for it. Whether
    // it did.
    bool learn(std::uint32_t status, const std::optional<Charging::AuthorizedTag>& tag);

    // Ends the hold; the `ended` of start() (to be run outside the owner's
    // lock).
    std::function<void()> end();

    // Whether the withdrawal of this hold has been logged at info yet; sets it.
    bool firstWithdrawalLog() { return !std::exchange(withdrawalLogged_, true); }

private:
    bool lasts_ = false;
    std::optional<std::string> earlierTag_;
    std::function<void()> ended_;
    bool withdrawalLogged_ = false;
};

}  // namespace PowerBoardManager
