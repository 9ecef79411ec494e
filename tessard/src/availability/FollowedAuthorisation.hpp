#pragma once

#include "tessard/src/availability/AuthorisationHold.hpp"

#include "interfaces/AuthorizedTag.hpp"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace PowerBoardManager {

// gatewarden's authorisation of a power board as tessard follows it, behind
// one answer (mayCharge(): yes, no, or unknown):
//
// - gatewarden's ChargingAuthStatus, read or signalled; unknown after the
//   start until the first report. The board keeps its charger across a
//   restart of tessard, so unknown leaves the charger as the board has it;
// - tessard's own 0 where nobody vouches for an authorisation: gatewarden's
//   value not read within the wait after the start (onWaitOver()), or a
//   vehicle that left while gatewarden was away (its session's
//   authorisation would end there, unless it is free charging's). A report
//   of gatewarden's replaces it;
// - after the board set-up ended an earlier charge (endEarlierCharge()): an
//   authorisation not reported yet counts as 0, and with a vehicle at the
//   connector the hold (AuthorisationHold) keeps the earlier session's 1
//   from being followed until gatewarden reports 0 or an authorisation of
//   another tag; free charging's is followed all the same.
//
// It also keeps the tag of the session at the connector (the digest of the
// tag of the 1 it follows, once that tag is known to be the 1's; the
// earlier session's while a hold lasts), which the set-up's record keeps
// across restarts (sessionTagChanged(); "" when it is not known).
//
// Each input returns an Effect: what the charger is to do now, and what is
// to run outside every lock (finish()). The owner switches the charger and
// calls finish(); nothing here waits for the board.
//
// Threads: every operation takes this object's lock only, briefly; any thread.
class FollowedAuthorisation {
public:
    // What an input asks of the charger: nothing, off, or on while the
    // connector is available.
    enum class Switch { None, Off, OnIfAvailable };
    struct Effect {
        Switch change = Switch::None;
        std::function<void()> holdEnded;       // the hold's waitEnded
        bool askWithdrawal = false;            // the hold wants gatewarden's withdrawal
        std::optional<std::string> sessionTag;  // the session's tag changed to this ("": not known)
    };

    FollowedAuthorisation() = default;
    FollowedAuthorisation(const FollowedAuthorisation&) = delete;
    FollowedAuthorisation& operator=(const FollowedAuthorisation&) = delete;

    // The answer: whether the charger may charge now; nothing while unknown.
    std::optional<bool> mayCharge() const;

    // gatewarden's ChargingAuthStatus (read or signalled). Off for 0; on for
    // a 1 that is followed; the first report after the start is applied even
    // when it equals what tessard counts.
    Effect onReport(std::uint32_t status);
    // gatewarden's AuthorizedTag (read or signalled).
    Effect onTag(const Charging::AuthorizedTag& tag);
    // gatewarden's value was not read within the wait after the start: 0 of
    // tessard's own (off) unless it is known. Ends no hold.
    Effect onWaitOver();
    // Whether gatewarden's name has an owner; counts as there until told.
    void onPresence(bool present);
    // The board's PilotState after a status poll: whether the vehicle has
    // just left (1 or 2, then 0) while gatewarden is away and its session's
    // authorisation (not free charging's, not 0) would end. Then the owner
    // calls endLeftSession().
    bool onPilot(std::int32_t pilot);
    // The session of a vehicle that left while gatewarden is away ends: 0
    // of tessard's own until gatewarden reports again (off), when that still
    // holds.
    Effect endLeftSession();

    // The board set-up ended an earlier charge: see the class comment. With
    // `vehicleWaits` the hold starts for the session's tag as kept now
    // (sessionTag()), and `waitEnded` is called once when it ends; when
    // gatewarden's last report is 0 already nothing is held and `waitEnded`
    // comes at once (through finish()). The withdrawal is asked for when
    // gatewarden's 1 of the earlier tag is known: now, or at its report.
    Effect endEarlierCharge(bool vehicleWaits, std::function<void()> waitEnded);
    // Whether a hold lasts: a vehicle waits for an authorisation of its own.
    bool isHeld() const;
    // The one condition of a withdrawal: whether gatewarden's authorisation
    // as read `now` is the earlier session's 1 that the hold wants withdrawn
    // (logged at info the first time in a hold, at debug again).
    bool withdrawalWanted(const Charging::GatewardenAuthorisation& now);

    // The tag of the session at the connector, as kept across restarts: the
    // record's at the start (before any set-up), then the tag of the 1 that
    // tessard follows (none while a new 1's tag has not come yet).
    void restoreSessionTag(std::optional<std::string> digest);
    std::optional<std::string> sessionTag() const;

    // Runs what `effect` hands on: the hold's end, the session tag's change
    // (to `sessionTagChanged`), the withdrawal's request (to `askWithdrawal`:
    // at each report of gatewarden's 1 of the earlier tag while a hold
    // lasts, and when set during a hold with that 1 known).
    void finish(Effect& effect);
    // Replace the callbacks of finish() (empty ones do nothing). Once one
    // returns, the previous callback is no longer running or called.
    void setWithdrawal(std::function<void()> askWithdrawal);
    void setSessionTagCallback(std::function<void(const std::string&)> sessionTagChanged);

    // No more effects of the tag and the pilot, and no withdrawal; for the
    // stop.
    void stop();

private:
    std::optional<bool> mayChargeLocked() const;
    // The one condition of a withdrawal (the hold's, unless stopping), for
    // gatewarden's `status` with `tag`; and for its last report.
    bool withdrawalWantedLocked(std::uint32_t status, const std::optional<Charging::AuthorizedTag>& tag) const;
    bool reportWantsWithdrawalLocked() const;
    // After a report of gatewarden's: the hold's end by it, or the learning
    // of the hold's tag.
    void holdLocked(Effect& effect);
    // Then: the withdrawal's request, and the session's tag. `session` says
    // what the input tells of the tag of a followed 1: nothing new (Kept),
    // that tag_ is its tag (Confirmed: a tag reported during it, or just
    // before it), or that its tag is not known yet (Unconfirmed: a new 1
    // whose tag has not been reported since the status before).
    enum class SessionTag { Kept, Confirmed, Unconfirmed };
    void sessionLocked(Effect& effect, SessionTag session);

    mutable std::mutex mutex_;  // guards the fields below
    std::optional<std::uint32_t> reported_;  // gatewarden's last report (read or signalled)
    std::optional<Charging::AuthorizedTag> tag_;  // gatewarden's last AuthorizedTag
    bool tagSinceReport_ = false;                 // tag_ was reported after the last status
    std::optional<std::uint32_t> followed_;  // gatewarden's, or 0 of tessard's own; unknown until either
    bool present_ = true;                   // gatewarden's name has an owner
    std::optional<std::int32_t> lastPilot_;  // of the last status poll
    bool earlierChargeEnded_ = false;        // endEarlierCharge(): an unknown authorisation counts as 0
    AuthorisationHold hold_;
    std::optional<std::string> sessionTag_;
    bool stopping_ = false;

    std::mutex withdrawalMutex_;  // guards askWithdrawal_, held while it runs
    std::function<void()> askWithdrawal_;
    std::mutex sessionTagMutex_;  // guards sessionTagChanged_, held while it runs
    std::function<void(const std::string&)> sessionTagChanged_;
};

}  // namespace PowerBoardManager
