#pragma once

#include "fsm/Event.hpp"
#include "fsm/SessionStore.hpp"
#include "fsm/TransactionTracker.hpp"

#include <cstdint>
#include <optional>
#include <utility>

namespace morvend::fsm {

class Fsm;

// What a connector's machine decides at morvend's start, and whenever a peer
// is not known, beside the rules of its states: whether the session stored
// at the last run goes on, whether the rules may run at all, when a
// transaction may start, what a charger that is on without an authorisation
// means, and what gatewarden's withdrawal of an authorisation ends. The rules
// stay in the states' table; this object only says when they run and what
// they are given, and ends a transaction that is over.
//
// It rests on what the peers reported, never on a default: an input is
// known when it is present in the machine's merged inputs (read or
// signalled; a read that failed, a peer that left and tessard's PilotState
// below 0 leave it absent). Event::knowsTessard says when tessard's are;
// Event::authorised what gatewarden reported of the authorisation
// (ChargingAuthStatus 1 or FreeCharging true suffice for a yes).
//
// A machine of a daemon that follows its peers (one that keeps sessions):
// - Its rules run only while tessard's values are known. Until they are
//   (at the start, or after tessard left or had another owner) the machine
//   stays where it is and publishes nothing new: no state is derived from
//   what was not read. An expiry of Preparing's time or a withdrawal met
//   meanwhile is handed to the first cycle whose rules run. The first values
//   of tessard after such a gap are present values (a session may have begun
//   or ended unseen).
// - A state exit that checks the stop conditions while gatewarden's
//   authorisation is not known counts it as holding: an unknown is no
//   evidence to end a transaction. When gatewarden then reports none, that
//   is a withdrawal (below).
//
// Phases:
// - Held: a session in progress (or a running transaction) stored in this
//   boot. The machine stays in Initial, publishes nothing and keeps the
//   stored ChargingSessionStatus and transaction, until tessard is known
//   and gatewarden's authorisation is known or the wait for it is over
//   (Event::StoredSessionWaitOver). Then, in that cycle, Initial's rules
//   and those of the state they chose run on the same inputs as present
//   values, and the session is decided (afterRules).
// - AwaitingPeers: nothing usable stored (none, an earlier boot's, a file
//   that cannot be read). The machine leaves Initial once tessard is known
//   and gatewarden's authorisation too, or the daemon's first reads are done
//   without it (Event::FirstReadsDone), as Held does at its release, and
//   follows its rules (an unknown input
//   reads as 0: no authorisation, no free charging), but no transaction
//   starts until gatewarden's authorisation is known too; then one starts if
//   the state reached would start one.
// - Decided: the rules and the transaction checks as usual. A machine of a
//   daemon that keeps no sessions is decided from the start and runs its
//   rules whatever is known.
//
// A withdrawal: gatewarden reports no authorisation (Event::authorised
// false) where the last inputs had one, or where they did not know it while
// a transaction ran (that transaction counted on it). Its cycle carries
// Event::AuthorisationWithdrawn for the rules (Charging and the suspended
// states go to Finishing), and a transaction that still runs after them has
// its stop conditions (TxStopPoint) checked with the withdrawal's inputs,
// in any state (logged at priority 6 when it ends): the charge of that
// authorisation is over, whether or not tessard has been read since, and
// whatever authorisation comes next is another charge. The cycle whose rules
// see the withdrawal (its own, or the first with tessard's values after a
// withdrawal met while they were not known) counts a charger that is on as
// off (below): the current that still flows is of no authorisation, and no
// state entered then starts a transaction for it. A withdrawal during a hold
// ends the held transaction at the release the same way.
//
// Another vehicle: a transaction belongs to the vehicle at the connector
// when it started (TransactionTracker::vehicleSession). When tessard reports
// another VehicleSession while a vehicle is connected, or gatewarden's 1
// belongs to another vehicle (a non-empty AuthorizedSession other than the
// transaction's), that transaction ends at once, in any state and whether
// or not the rules run (tessard may not be known), whatever the conditions
// to stop it say (logged at priority 6), and is announced on its own. The
// rules take it as a withdrawal (the earlier vehicle's charge is over), in
// that cycle or the first whose rules run; the vehicle there now charges
// only on an authorisation of its own (Event::authorised), or free
// charging, in a transaction of its own: after those rules, one starts when
// the state reached would start one. A transaction without a vehicle
// session (stored by an earlier morvend) ends by the other rules only.
// At the release of a hold the same evidence ends the held transaction.
//
// A held transaction of a vehicle (stored with its VehicleSession) is
// provably the charge at the connector only once tessard's VehicleSession
// has been read and is that vehicle's: until then (tessard absent, hung, not
// read yet, or reporting "" before it has read the board) it is withheld
// (withholdsTransaction): the bus serves its TransactionStatus and
// TransactionStartTime as not known, neither running nor ended. Once
// tessard's VehicleSession is read, the transaction is served as held when it
// is its vehicle's; when it is another (another car, or the connector
// awaiting its next plug-in), the transaction ends at once, with its start
// time, whether or not gatewarden is known and the hold goes on (logged at
// priority 6), as the release of the hold would end it. A transaction stored
// without its vehicle is served as held.
//
// While held or awaiting, and at the release of a hold, a vehicle at a
// charger that is on (ChargerState 1 or 2) while no authorisation is known
// (and no transaction runs, unless gatewarden reported none) is in no
// session of this boot that anybody authorised (a reboot under a powered
// board, an authorisation that ended while morvend was away): the charger
// counts as off (ChargerState 0 in the inputs), so that the vehicle waits in
// Preparing and no transaction starts, until tessard reports the charger off
// or gatewarden an authorisation (which gives back the ChargerState tessard
// reported last). A report of the charger on meanwhile (a board that carries
// the switch-off out late, a car that pauses and draws again) keeps it
// counted as off, as does a tessard that is not known for a while. Logged at
// priority 6 when it begins. So a connector is never Charging for a
// transaction that ended at its start.
//
// Used inside event cycles only (FSM mutex held).
class StartupDecision {
public:
    // What a cycle does with the rules of the machine's state.
    enum class Rules {
        Run,             // the current state's rules, as usual
        Skip,            // none: the machine stays in Initial (held)
        RunFromInitial,  // Initial's rules, then the chosen state's on the same inputs
    };

    // For a machine of a daemon that keeps sessions and follows its peers
    // (`keepsSessions`) with the session stored for it (`stored`; none, this
    // boot's or an earlier one's); without, it is decided from the start. The transaction of an
    // earlier boot that `tracker` (the machine's, as stored) runs ends here,
    // at the last time that boot was known to run
    // (StoredSession::lastKnownRunning_s, not before its start; logged at
    // priority 6), and is announced by the first cycle (takeEndToAnnounce).
    StartupDecision(bool keepsSessions, const std::optional<StoredSession>& stored, TransactionTracker& tracker);

    // Whether a stored session is held: the states' hooks leave
    // ChargingSessionStatus and the transaction as stored, and nothing is
    // stored.
    bool holdsSession() const { return phase_ == Phase::Held; }
    // Whether state entries and exits start and stop the transaction: only
    // once decided.
    bool tracksTransactions() const { return phase_ == Phase::Decided; }
    // Whether the transaction that `tracker` (the machine's) runs is a held
    // one of a vehicle that tessard has not shown at the connector yet: it
    // is neither running nor ended as far as anybody can tell.
    bool withholdsTransaction(const TransactionTracker& tracker) const
    {
        return phase_ == Phase::Held && tracker.getStatus() == 1 && !tracker.vehicleSession().empty() &&
               !heldVehicleRead_;
    }

    // At the start of a cycle, once `merged` holds the event `received`
    // merged with the last inputs `previous`: may count the charger as off
    // (or no longer), end the transaction of another vehicle, mark the
    // inputs as present values, a withdrawal and an expiry met while the
    // rules did not run in `merged`, and says what the rules do with them.
    Rules beforeRules(Fsm& fsm, const Event& previous, const Event& received, Event& merged);
    // After the rules of a cycle: ends the hold or the wait when the peers
    // are known (the session and the transaction are decided, logged at
    // priority 6), checks the start conditions for the vehicle that took
    // another's place, and the stop conditions of a transaction whose
    // authorisation gatewarden withdrew in this cycle.
    void afterRules(Fsm& fsm);

    // The inputs with which a state exit checks the stop conditions of the
    // transaction: `inputs`, with an authorisation that gatewarden's values
    // do not tell counted as holding (for a daemon that follows its peers).
    Event stopCheckInputs(const Event& inputs) const;

    // True once when a transaction ended before the rules of the cycle: the
    // stored transaction of an earlier boot (ended at the construction,
    // taken in the first cycle), or the transaction of another vehicle
    // (beforeRules). Announced before the rules run.
    bool takeEndToAnnounce() { return std::exchange(announceEnd_, false); }

private:
    enum class Phase { Held, AwaitingPeers, Decided };

    // What the rules do with `merged` (before the flags met while they did
    // not run are added).
    Rules rulesFor(const Fsm& fsm, const Event& previous, const Event& received, Event& merged);
    // Whether `inputs` end the hold or the wait: tessard's values are known,
    // and gatewarden's authorisation too (held: or the wait for it is over).
    bool peersKnown(const Event& inputs) const;
    void endHold(Fsm& fsm);
    void endWaitForPeers(Fsm& fsm);
    // Counts the charger as off in `merged` when a vehicle is at a charger
    // that is on without an authorisation known; `why` follows "without an
    // authorisation" in the log.
    void countChargerAsOffIfUnauthorised(Event& merged, const char* why);
    // Ends the running transaction when `inputs` show another vehicle than
    // its own at the connector.
    void endTransactionOfAnotherVehicle(Fsm& fsm, const Event& inputs);
    // Whether the transaction taken up with the held session goes on; the
    // reason it ended, or null.
    const char* heldTransactionEnd(Fsm& fsm);
    // Checks the stop conditions of a running transaction with the inputs
    // of a withdrawal (ChargingAuthStatus 0 when it is 1 again since); the
    // reason it ended, or null.
    static const char* stopAtWithdrawal(Fsm& fsm);
    // While the hold goes on: ends the held transaction when tessard's
    // VehicleSession is read and is not its vehicle's.
    void endHeldTransactionOfAnotherVehicle(Fsm& fsm);

    Phase phase_;
    // Whether the rules wait for tessard's values (a daemon that follows its
    // peers).
    bool followsPeers_;
    bool waitOver_ = false;
    // Event::FirstReadsDone came.
    bool firstReadsDone_ = false;
    // While the charger counts as off: the ChargerState tessard reported
    // last (1 or 2).
    std::optional<std::uint32_t> chargerCountedOffFrom_;
    bool announceEnd_ = false;
    // This cycle's event holds gatewarden's withdrawal of its authorisation.
    bool withdrawn_ = false;
    // Met in cycles whose rules did not run; handed to the next that does.
    bool pendingWithdrawal_ = false;
    bool pendingExpiry_ = false;
    // The transaction of another vehicle ended: met, and handed to the
    // cycle whose rules run.
    bool pendingAnotherVehicle_ = false;
    bool anotherVehicleForRules_ = false;
    // A withdrawal while the stored session was held: it ends the held
    // transaction at the release.
    bool withdrawnWhileHeld_ = false;
    // tessard's VehicleSession has been read as the held transaction's
    // vehicle: it is served as held from then on.
    bool heldVehicleRead_ = false;
};

}  // namespace morvend::fsm
