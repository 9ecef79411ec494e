#pragma once

#include <cstdint>
#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "gatewarden/src/authorization/AuthorizationStateHandle.hpp"
#include "gatewarden/src/authorization/AuthorizationStateTable.hpp"
#include "gatewarden/src/authorization/BackendStatus.hpp"
#include "gatewarden/src/authorization/Collaborators.hpp"
#include "gatewarden/src/topology/ConnectorId.hpp"

namespace framework {
class ConnectorTopology;
}

namespace gatewarden {
using framework::ConnectorTopology;
namespace authlist {
class LocalAuth;
class RemoteAuth;
}  // namespace authlist
namespace configuration {
class GatewardenConfig;
}
}  // namespace gatewarden

namespace gatewarden::authorization {

// gatewarden's authorisation core: decides whether an idTag may charge
// (free charging, the local list, the cache or the back end) and changes
// the authorisation state of all power boards. Holds references only;
// everything it refers to outlives it.
//
// Called from the main loop (D-Bus methods, signal handlers, start); the
// decision takes no state lock, the board changes take the state mutex per
// board.
//
// Nothing here waits for a peer: the back end is asked with
// authorizeTagAsync, and tessard's PilotState is taken as last read. The
// changes of the boards (remote authorisation and deauthorisation, free
// charging, the end of a session, tessard's VehicleSession) are carried out
// one after the other in the order they were asked for: while one waits for
// the back end's answer the later ones wait in a queue, and the main loop
// goes on. Remote changes alone do not wait for that answer (below).
//
// The latest wish: remote authorisations and deauthorisations that wait
// next to each other in the queue (a hung or slow gatewarden finds
// RemoteAuthorization, RemoteDeauthorization, RemoteAuthorization ...) are
// carried out together: the latest one whose effect stands is carried out,
// and the earlier ones are answered ReplacedByLaterChange, so the boards go
// to the latest wish at once instead of 1, 0, 1, 0. The rule
// (carryOutRemoteChanges):
//  - The latest is a deauthorisation: it is carried out; the earlier ones
//    are replaced.
//  - The latest is an authorisation: it is decided. Accepted: it is carried
//    out and the earlier ones are replaced; a deauthorisation among them is
//    carried out first (every board to 0, a new authorisation after it)
//    unless every board runs an authorisation of the same tag and type for
//    the same vehicle whose session has begun: that one goes on, its car
//    is not switched off and on. A deauthorisation waits for no back end:
//    while the latest is asked there, the one before it is carried out at
//    once. Refused: every board goes to 0, as the calls carried out one by
//    one would leave it, and keeps the tag it had (the earlier grants are
//    not carried out); it and the earlier authorisations of the same tag
//    are answered done (a refusal is no error), the earlier
//    deauthorisations done, the other authorisations replaced. Failed (its error): no board changes, the earlier
//    authorisations of the same tag take that error, and the rest is
//    decided again by the same rule, as if the latest had not been asked.
// Every caller is answered in the order asked. Before remote changes start,
// the calls the bus already holds for the daemon are taken in
// (CallsReceived), so that those made while it hung wait together.
//
// A withdrawal waits for no back end either: while the remote changes that
// run wait for the back end's answer to a grant, a RemoteDeauthorization
// asked later (anywhere in the queue) ends them: what they have not settled
// is answered ReplacedByLaterChange at once, an answer of the back end that
// comes later is not applied, and the queue goes on, so the deauthorisation
// is carried out as it would be with nothing running (after the changes of
// another kind asked before it, which take no time). A RemoteAuthorization
// asked later, with nothing else queued before it, joins them, as if it had
// waited with them: decided at once, accepted or refused, it replaces the
// grant that waits (refused, every board goes to 0); asked of the back end
// too, each answer is kept until the rule needs it.
//
// One car, one authorisation: a board's authorisation is bound, when it is
// granted, to the vehicle at the board as the queue has taken it so far:
// tessard's VehicleSession of its first connector as its present owner
// published it before the grant; "" while that owner's is not read yet (a
// new owner whose answer has not come, or tessard's own "" before it has
// read the board), and such a grant is bound to the first one taken; while
// tessard has no owner, the one taken last (a tap then cannot be told from
// the earlier driver's); "" before any was taken, and for free charging,
// which authorises any vehicle. A VehicleSession that differs from a
// running authorisation's non-empty binding ends it (onVehicleSession): a
// tap that waits for the back end while the vehicle changes is bound to the
// vehicle before, and ends with it.
// The answer to a remote change that a later one replaced before it was
// carried out (D-Bus: Failed with this text).
class ReplacedByLaterChange : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class AuthorizationLogic {
public:
  // The cache bound of the back end's answers and of UpdateCache.
  static constexpr std::size_t kMaxCacheEntries = 50;
  // Called once a change has been carried out: with nothing, or with the
  // error that ended it before any board changed.
  using Done = std::function<void(std::exception_ptr error)>;
  // The outcome of a decision: accepted, or the error of the back end's reply.
  using Decided = std::function<void(bool accepted, std::exception_ptr error)>;

  AuthorizationLogic(const ConnectorTopology& topology, configuration::GatewardenConfig& configuration,
                     authlist::LocalAuth& localAuth, authlist::RemoteAuth& remoteAuth,
                     AuthorizationStateTable& states, BackendStatus& backendStatus, BackendAuthorizer& backend,
                     CallsReceived* callsReceived = nullptr);

  // The decision; the first step with a result ends it:
  //  1. FreeCharging: accepted.  2. AuthorizeRemoteTxRequests false: accepted.
  //  3.-6. (offline read afresh at each step) the local list when usable: its
  //  answer; the cache when usable: only an accepted answer; offline: refused.
  //  7. online: the back end; a real reply is cached (policy AuthCachePolicy,
  //  50 entries) unless the tag is in the local list; accepted iff status 0.
  //  No usable reply: refused and nothing cached.
  // `type` is not part of the decision. `decided` gets the outcome (the
  // error of a malformed back-end reply instead), at once or, after the back
  // end was asked, on the main loop.
  void authorize(const std::string& idTag, std::uint32_t type, Decided decided);

  // RemoteAuthorization: decides once; accepted: every board gets status 1
  // and the tag and type, bound to the vehicle session the queue knows of
  // the board (AuthorizedSession, then ChargingAuthStatus, then
  // AuthorizedTag). Refused (also for want of a usable answer of the back
  // end): every board gets status 0, so a running authorisation, another
  // card's too, is withdrawn; tags and vehicle sessions stay, and `done`
  // gets nothing (a refusal is no error). A malformed back-end reply ends
  // it before any board changes; `done` gets that error. Queued behind the changes asked for before it; `done` is
  // called, and the next change starts, once the boards have changed
  // (their connection time-outs armed). A later remote change that waits
  // with it, or comes while it waits for the back end, may replace it (see
  // above): `done` gets ReplacedByLaterChange.
  void onRemoteAuthorization(const std::string& idTag, std::uint32_t type, Done done = {});
  // RemoteDeauthorization: status 0 on every board; tags stay. Queued, and
  // replaced as above.
  void onRemoteDeauthorization(Done done = {});
  // After every successful SetConfiguration: applyFreeCharging on every board.
  void onFreeChargingChanged();
  // FreeCharging on: status 1, tag FreeChargingID ("#freecharging" when
  // empty) with type 5, for any vehicle (AuthorizedSession ""). Off: status
  // 0, the tag stays. Unknown board: nothing. Queued.
  void applyFreeCharging(const ConnectorId& board);
  // ChargingSessionStatus 0 from morvend: status 0, the tag stays; with
  // free charging on, a running authorisation is kept, and a board not
  // authorised gets free charging's (applyFreeCharging). Unknown board:
  // nothing. Queued.
  void onChargingSessionEnded(const ConnectorId& board);
  // A transaction started on a connector of the board (morvend's
  // TransactionStatus 1 with its TransactionStartTime): kept with the
  // board's running authorisation, whose session it tells from another.
  // Unknown board: nothing. Queued.
  void onTransactionStarted(const ConnectorId& board, std::uint32_t startTime);
  // An authorisation restored at start (AuthorizationStateTable::restore),
  // once the peers are followed: checks for its vehicle
  // (AuthorizationStateHandle::resume). Queued, in place of
  // applyFreeCharging for that board.
  void resumeAuthorization(const ConnectorId& board);
  // tessard's VehicleSession of the board's first connector as its present
  // owner published it, read or signalled. Queued, in order with the taps:
  // it becomes the vehicle that later grants are bound to. A running
  // authorisation bound to another vehicle ends (logged at info "The
  // vehicle at power board <n> is another than the one authorised: its
  // authorisation ends"): status 0, tag and binding stay; with free
  // charging on, free charging's authorisation follows. One bound to none
  // that is not free charging's (given before tessard was read, or restored
  // from an older file) is bound to it. "" (tessard's present owner has not
  // been read yet, or has no reading of the board) ends nothing: later
  // grants are bound to none, and so to the first one taken.
  void onVehicleSession(const ConnectorId& board, const std::string& session);
  // tessard has no owner any more: later grants are bound to the vehicle
  // taken last (a tap given while tessard is away cannot be told from the
  // earlier driver's; it ends when tessard's next owner reports another
  // vehicle). Queued.
  void onVehicleSessionOwnerLeft(const ConnectorId& board);
  // What morvend's owner answered of the session of every connector of
  // `board`, read when it got the name (it may not have told the end of a
  // session), or when gatewarden started; none for a connector not read.
  // An authorisation whose session had begun is withdrawn as at the end of
  // the session (onChargingSessionEnded) when that session is over
  // (sessionOver: no session on the board, or its transaction runs no
  // more); a transaction that started meanwhile is kept with it; an
  // authorisation that still waits for its vehicle keeps its time-out (the
  // vehicle is told by tessard's PilotState alone). A board with a
  // connector not read is left alone until it is. Queued.
  void recheckSessions(const ConnectorId& board, const std::vector<std::optional<SessionReading>>& readings);
  // What tessard's owner answered of the PilotState of every connector of
  // `board` (a new owner sends no PilotState change for what it reads
  // first: a vehicle that came or left while tessard was away), taken as
  // the signals would be taken: a vehicle on a connector (1 or 2) stops the
  // board's time-out (onVehicleConnected); no vehicle on any connector, all
  // of them read, is a vehicle that left (onVehicleLeft). A connector whose
  // PilotState is not read (none: a failed read, or tessard's own "not
  // known") tells nothing. (A car that came while tessard was away and is
  // not the one of the session: tessard itself asks for the withdrawal.)
  void recheckVehicles(const ConnectorId& board, const std::vector<PilotReading>& readings);
  // Whether morvend owns its name (its end of a session reaches
  // gatewarden); true until told otherwise.
  void setSessionReporterPresent(bool present) { morvendPresent_.store(present); }
  // Whether a change is being carried out or waits; for tests.
  bool hasPendingChanges() const;
  // The vehicle session that a grant on the board is bound to now; "" when
  // none was ever read, or while tessard's present owner has not published
  // one. Any thread (tests wait for tessard's being taken).
  std::string vehicleSessionOf(const ConnectorId& board) const;
  // PilotState 1 or 2 on a connector of the board: its time-out stops.
  void onVehicleConnected(const ConnectorId& board);
  // PilotState 0 on a connector of the board. While morvend is away
  // nobody else tells the end of the session: the authorisation of a
  // session that had begun ends as onChargingSessionEnded does (logged).
  void onVehicleLeft(const ConnectorId& board);
  // BackendConnectionStatus read or signalled: 0 online, else offline;
  // none: a read that failed, the status is not known (counts as offline).
  void onBackendConnectionStatus(std::optional<std::uint32_t> status);

  // Calls `action` for every board in ascending order.
  void forEachBoard(const std::function<void(AuthorizationStateHandle&)>& action);

  bool isFreeCharging() const;
  bool isAuthorizeRemoteTxRequests() const;
  bool isBackendOffline() const { return backendStatus_.isOffline(); }
  // The back end's BackendConnectionStatus as known; none while not known.
  std::optional<std::uint32_t> backendConnectionStatus() const { return backendStatus_.getConnectionStatus(); }

  // For the D-Bus side (Config1, UpdateCache, UpdateLocalAuthList, State).
  const ConnectorTopology& topology() const { return topology_; }
  configuration::GatewardenConfig& configuration() { return configuration_; }
  authlist::LocalAuth& localAuth() { return localAuth_; }
  authlist::RemoteAuth& remoteAuth() { return remoteAuth_; }
  AuthorizationStateTable& states() { return states_; }

private:
  // One change of the boards; calls `finished` when it is complete (at once
  // or later, on the main loop). It must not throw.
  using Change = std::function<void(std::function<void()> finished)>;
  // A remote authorisation (grant) or deauthorisation and its caller.
  struct RemoteChange {
    bool grant = false;
    std::string idTag;
    std::uint32_t type = 0;
    Done done;
  };
  // A change of the queue: a remote one, carried out with the remote ones
  // next to it, or any other.
  struct Queued {
    std::optional<RemoteChange> remote;
    Change change;
  };
  struct RemoteRun;
  // Appends `change` and starts it when no other is under way.
  void enqueue(Change change);
  void enqueueRemote(RemoteChange change);
  void runQueued();
  // The remote changes that waited next to each other, by the rule above;
  // calls `finished` once every caller has been answered.
  void carryOutRemoteChanges(std::vector<RemoteChange> changes, std::function<void()> finished);
  // Carries out the latest change of `run` that is not settled yet.
  void settleLatest(const std::shared_ptr<RemoteRun>& run);
  // The decision of the grant `index` of `run` came: kept, and taken up when
  // it is the latest not settled; dropped when the grant is settled already.
  void onDecided(const std::shared_ptr<RemoteRun>& run, std::size_t index, bool accepted, std::exception_ptr error);
  // The latest grant's decision came: carried out, or the rest settled.
  void onLatestDecided(const std::shared_ptr<RemoteRun>& run, std::size_t latest, bool accepted,
                       std::exception_ptr error);
  // While `run` waits for the back end: the remote changes asked later join it.
  void takeIn(const std::shared_ptr<RemoteRun>& run, std::vector<RemoteChange> changes);
  // While `run` waits for the back end and a deauthorisation is queued: what
  // it has not settled is replaced, and it finishes.
  void cutShort(const std::shared_ptr<RemoteRun>& run);
  // When a deauthorisation of `run` before `latest` is not settled: every
  // board to 0, that deauthorisation and those before it done, the grants
  // before it replaced.
  void withdrawBefore(const std::shared_ptr<RemoteRun>& run, std::size_t latest);
  void withdrawEveryBoard();
  // Whether every board runs the authorisation that `grant` would give,
  // for the vehicle there, its session begun.
  bool everyBoardRuns(const RemoteChange& grant);
  // Answers the callers of `run` whose answers are due, in the order asked.
  void answerDue(RemoteRun& run);
  void applyFreeChargingNow(const ConnectorId& board);
  // The end of the board's session, as onChargingSessionEnded describes.
  void endSessionNow(AuthorizationStateHandle& handle);
  void takeVehicleSession(const ConnectorId& board, const std::string& session);

  // Steps 4 to 6; none when the decision goes on to the back end.
  std::optional<bool> decideLocally(const std::string& idTag, const std::string& shownTag);
  void askBackend(const std::string& idTag, const std::string& shownTag, Decided decided);

  const ConnectorTopology& topology_;
  configuration::GatewardenConfig& configuration_;
  authlist::LocalAuth& localAuth_;
  authlist::RemoteAuth& remoteAuth_;
  AuthorizationStateTable& states_;
  BackendStatus& backendStatus_;
  BackendAuthorizer& backend_;
  CallsReceived* const callsReceived_;  // none: the calls are taken in at once

  mutable std::mutex queueMutex_;  // guards the six below; never held while a change runs
  std::deque<Queued> queue_;
  std::shared_ptr<RemoteRun> waitingRun_;  // the remote changes that run, while they wait for the back end
  bool changeRunning_ = false;  // a change has started and not finished
  bool draining_ = false;       // runQueued is starting changes
  bool awaitingCalls_ = false;  // remote changes wait for the calls the bus holds
  bool callsTaken_ = false;     // they are in: the remote changes at the front start
  std::atomic<bool> morvendPresent_{true};
  // tessard's VehicleSession of each board's first connector as the queue
  // has taken it: what grants are bound to ("" while tessard's present
  // owner has published none), and the last one that was not "". Written
  // only by the changes, which run one at a time.
  mutable std::mutex vehicleSessionsMutex_;  // guards vehicleSessions_ and lastVehicleSessions_
  std::map<ConnectorId, std::string> vehicleSessions_;
  std::map<ConnectorId, std::string> lastVehicleSessions_;
  // Expires with the object: an answer of a peer that comes later (the
  // back end's) is dropped.
  std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
};

}  // namespace gatewarden::authorization
