#pragma once

#include "fsm/Event.hpp"
#include "fsm/SessionStore.hpp"
#include "fsm/TransactionTracker.hpp"

#include <cstdint>
#include <optional>
#include <utility>

namespace morvend::fsm {

class Fsm;

// What a connector's machine decides at morvend's start, and after a peer
// was away, beside the rules of its states: whether the session stored at
// the last run goes on, when a transaction may start, what a charger that is
// on without an authorisation means, and whether a running transaction
// survives the withdrawal of its authorisation at a charger that is off
// already. The rules stay
// in the states' table; this object only says when they run and what they
// are given, and ends a transaction that is over.
//
// It rests on what the peers reported, never on a default: an input is
// known when it is present in the machine's merged inputs (read or
// signalled; a read that failed leaves it absent); Event::knowsTessard and
// Event::knowsGatewarden say when a peer's are. An authorisation is known
// when ChargingAuthStatus 1 or FreeCharging true came from gatewarden.
//
// Phases:
// - Held: a session in progress (or a running transaction) stored in this
//   boot. The machine stays in Initial, publishes nothing and keeps the
//   stored ChargingSessionStatus and transaction, until tessard is known
//   and gatewarden is known or the wait for it is over
//   (Event::StoredSessionWaitOver). Then, in that cycle, Initial's rules
//   and those of the state they chose run on the same inputs as present
//   values, and the session is decided (afterRules).
// - AwaitingPeers: nothing usable stored (none, an earlier boot's, a file
//   that cannot be read). The machine leaves Initial at its first event
//   (as Held does at its release) and follows its rules (an unknown input
//   reads as 0: no authorisation, no free charging), but no transaction
//   starts until tessard and gatewarden are both known; then one starts if
//   the state reached would start one.
// - Decided: the rules and the transaction checks as usual. A machine of a
//   daemon that keeps no sessions is decided from the start. When
//   gatewarden withdraws its authorisation (ChargingAuthStatus 1, then 0)
//   while the machine stays in Preparing or Finishing with a transaction
//   running, the stop conditions (TxStopPoint) are checked once the rules
//   have run, as the exit of the state would check them (logged at
//   priority 6 when the transaction ends): the charger is off already, so
//   no exit comes. That is the case of a car swapped in while tessard was
//   away (tessard, back, switches the charger off before it is read and
//   then has gatewarden withdraw the session's authorisation), or of an
//   authorisation that ends after tessard's own wait for gatewarden
//   switched the charger off.
//
// While held or awaiting, and at the release of a hold, a vehicle at a
// charger that is on (ChargerState 1 or 2) while no transaction runs and no
// authorisation is known is in no session of this boot that anybody
// authorised (a reboot under a powered board, an authorisation that ended
// while morvend was away): the charger counts as off (ChargerState 0 in the
// inputs), so that the vehicle waits in Preparing and no transaction
// starts, until tessard reports its ChargerState again or gatewarden an
// authorisation. Logged at priority 6 when it begins.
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

    // For a machine of a daemon that keeps sessions (`keepsSessions`) with
    // the session stored for it (`stored`; none, this boot's or an earlier
    // one's); without, it is decided from the start. The transaction of an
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

    // At the start of a cycle, once `merged` holds the event `received`
    // merged with the last inputs `previous`: may count the charger as off
    // (or no longer) and mark the inputs as present values in `merged`, and
    // says what the rules do with them.
    Rules beforeRules(const Fsm& fsm, const Event& previous, const Event& received, Event& merged);
    // After the rules of a cycle: ends the hold or the wait when the peers
    // are known (the session and the transaction are decided, logged at
    // priority 6), checks a transaction taken up before gatewarden was
    // known once it is, and checks the stop conditions of one whose
    // authorisation gatewarden withdrew at a charger that is off.
    void afterRules(Fsm& fsm);

    // True once, in the first cycle, when the stored transaction of an
    // earlier boot was ended at the construction: announced before the
    // rules run.
    bool takeEndToAnnounce() { return std::exchange(announceEnd_, false); }

private:
    enum class Phase { Held, AwaitingPeers, Decided };

    // Whether `inputs` end the hold or the wait: tessard's values are known,
    // and gatewarden's too (held: or the wait for them is over).
    bool peersKnown(const Event& inputs) const;
    void endHold(Fsm& fsm);
    void endWaitForPeers(Fsm& fsm);
    // Counts the charger as off in `merged` when a vehicle is at a charger
    // that is on without an authorisation known.
    void countChargerAsOffIfUnauthorised(Event& merged);
    // Whether the transaction taken up with the held session goes on; the
    // reason it ended, or null.
    const char* heldTransactionEnd(Fsm& fsm);
    // Checks the stop conditions of a running transaction while the
    // machine waits in Preparing or Finishing (no exit of a state checks them).
    void checkStopAtWithdrawal(Fsm& fsm);

    Phase phase_;
    bool waitOver_ = false;
    // While the charger counts as off: the ChargerState tessard reported.
    std::optional<std::uint32_t> chargerCountedOffFrom_;
    // A transaction taken up before gatewarden was known: its stop
    // conditions are checked once it is.
    bool authorisationCheckDue_ = false;
    bool announceEnd_ = false;
    // This cycle's event holds gatewarden's withdrawal of its authorisation.
    bool withdrawn_ = false;
};

}  // namespace morvend::fsm
