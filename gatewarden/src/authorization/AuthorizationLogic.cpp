/*
 * Decides whether tags may charge and applies the outcome to the power boards' authorisation
 * states. Grants, withdrawals and vehicle sessions pass through one queue, which runQueued() works
 * off in order; neighbouring remote changes are settled together as a RemoteRun. settleLatest()
 * takes the newest change of a run first, because it can make older ones moot, and gets a grant's
 * decision from authorize(), at once or with the back end's reply. During that wait, later remote
 * changes can join the run or cut it short. Callers are answered in the order asked.
 */
#include "gatewarden/src/authorization/AuthorizationLogic.hpp"

#include <algorithm>

#include "gatewarden/src/authlist/LocalAuth.hpp"
#include "gatewarden/src/authlist/RemoteAuth.hpp"
#include "gatewarden/src/authorization/AuthorizedTagType.hpp"
#include "gatewarden/src/authorization/SessionIdentity.hpp"
#include "gatewarden/src/configuration/GatewardenConfig.hpp"
#include "framework/ExceptionText.hpp"
#include "framework/Logger.hpp"
#include "gatewarden/src/topology/ConnectorTopology.hpp"
#include "gatewarden/src/util/Utils.hpp"

namespace gatewarden::authorization {
namespace {

bool decidedBy(const std::string& shownTag, bool accepted, const char* source) {
  WALLBOX_LOG(6, "Tag %s %s (%s)", shownTag.c_str(), accepted ? "accepted" : "refused", source);
  return accepted;
}

const char* methodOf(bool grant) { return grant ? "RemoteAuthorization" : "RemoteDeauthorization"; }

std::exception_ptr replacedBy(bool grant) {
  return std::make_exception_ptr(ReplacedByLaterChange(std::string("Replaced by a later ") + methodOf(grant)));
}

}  // namespace

// Remote changes carried out together: each one's answer once it is
// settled (none while it is not; nullptr: done), handed to the callers in
// the order asked, and the decision of each grant once it came.
struct AuthorizationLogic::RemoteRun {
  struct Decision {
    bool accepted = false;
    std::exception_ptr error;
  };
  // The vectors share one index per change. Changes are appended, not removed, so an index held by
  // a pending decision stays right when takeIn() adds more.
  std::vector<RemoteChange> changes;
  std::vector<std::optional<std::exception_ptr>> answers;
  std::vector<std::optional<Decision>> decisions;
  std::vector<bool> asking;  // the grant's decision is asked and has not come
  std::size_t answered = 0;  // callers answered so far
  std::size_t replaced = 0;  // of them, told ReplacedByLaterChange
  std::function<void()> finished;

  void add(RemoteChange change) {
    changes.push_back(std::move(change));
    answers.emplace_back();
    decisions.emplace_back();
    asking.push_back(false);
  }

  // i stays one above the index, as a std::size_t cannot go below 0: with answers {set, none,
  // set}, i = 2 returns index 1.
  std::optional<std::size_t> latestUnsettled() const {
    for (std::size_t i = answers.size(); i > 0; --i) {
      if (!answers[i - 1]) {
        return i - 1;
      }
    }
    return std::nullopt;
  }
  bool deauthorizationBefore(std::size_t latest) const {
    for (std::size_t i = 0; i < latest; ++i) {
      if (!answers[i] && !changes[i].grant) {
        return true;
      }
    }
    return false;
  }
  // Every board has been withdrawn for the deauthorisation `last`: it and
  // those before it that are not settled are done, the grants among them
  // replaced.
  void withdrawnFor(std::size_t last) {
    for (std::size_t i = 0; i <= last; ++i) {
      if (!answers[i] && changes[i].grant) {
        answers[i] = replacedBy(false);
        ++replaced;
      } else if (!answers[i]) {
        answers[i] = nullptr;
      }
    }
  }
  // Every board has been withdrawn for the refused grant `latest`: it, the
  // grants of its tag before it and the deauthorisations before it are
  // done, the other grants before it replaced.
  void refusedFor(std::size_t latest) {
    for (std::size_t i = 0; i <= latest; ++i) {
      if (answers[i]) {
        continue;
      }
      // For grants A, B, A with the last refused (latest = 2), both A get nullptr and B is
      // replaced: a refusal is a request carried out, not an error for its caller.
      if (changes[i].grant && changes[i].idTag != changes[latest].idTag) {
        answers[i] = replacedBy(true);
        ++replaced;
      } else {
        answers[i] = nullptr;
      }
    }
  }
  // Every change before `latest` that is not settled: replaced by it.
  void replaceBefore(std::size_t latest) {
    for (std::size_t i = 0; i < latest; ++i) {
      if (!answers[i]) {
        answers[i] = replacedBy(changes[latest].grant);
        ++replaced;
      }
    }
  }
};

AuthorizationLogic::AuthorizationLogic(const ConnectorTopology& topology,
                                       configuration::GatewardenConfig& configuration,
                                       authlist::LocalAuth& localAuth, authlist::RemoteAuth& remoteAuth,
                                       AuthorizationStateTable& states, BackendStatus& backendStatus,
                                       BackendAuthorizer& backend, CallsReceived* callsReceived)
    : topology_(topology),
      configuration_(configuration),
      localAuth_(localAuth),
      remoteAuth_(remoteAuth),
      states_(states),
      backendStatus_(backendStatus),
      backend_(backend),
      callsReceived_(callsReceived) {}

// Tries the answers that need no back end first. Those call decided before authorize() returns,
// while the back end's reply may come later; settleLatest() handles both.
void AuthorizationLogic::authorize(const std::string& idTag, std::uint32_t /*type*/, Decided decided) {
  const std::string shownTag = redactIdTag(idTag);
  if (configuration_.getFreeCharging()) {
    decided(decidedBy(shownTag, true, "free charging"), nullptr);
    return;
  }
  if (!configuration_.getAuthorizeRemoteTxRequests()) {
    decided(decidedBy(shownTag, true, "remote requests are not checked"), nullptr);
    return;
  }
  if (const std::optional<bool> local = decideLocally(idTag, shownTag)) {
    decided(*local, nullptr);
    return;
  }
  askBackend(idTag, shownTag, std::move(decided));
}

// Returns none when the back end has to be asked. The local list's answer is final either way; the
// cache counts just when it accepts, so a cached refusal goes on to the back end, or is refused
// here while that is offline.
std::optional<bool> AuthorizationLogic::decideLocally(const std::string& idTag, const std::string& shownTag) {
  if (configuration_.isLocalAuthListUsable(backendStatus_.isOffline())) {
    if (const std::optional<bool> answer = localAuth_.lookup(idTag)) {
      return decidedBy(shownTag, *answer, "local list");
    }
  }
  if (configuration_.isAuthCacheUsable(backendStatus_.isOffline()) &&
      remoteAuth_.lookup(idTag, configuration_.getAuthCachePolicy()) == true) {
    return decidedBy(shownTag, true, "cache");
  }
  if (backendStatus_.isOffline()) {
    const bool known = backendStatus_.getConnectionStatus().has_value();
    return decidedBy(shownTag, false, known ? "back end offline" : "back end status not known");
  }
  return std::nullopt;
}

// An error is passed on as such and changes no board, whereas a missing reply counts as a refusal,
// which withdraws every board. alive_ is tested before this is touched, since the reply can come
// after the logic has gone.
void AuthorizationLogic::askBackend(const std::string& idTag, const std::string& shownTag, Decided decided) {
  backend_.authorizeTagAsync(
      idTag, [this, alive = std::weak_ptr<const bool>(alive_), idTag, shownTag, decided](
                 std::optional<authlist::AuthEntry> reply, std::exception_ptr error) {
        if (!alive.lock()) {
          return;  // gatewarden is shutting down
        }
        if (error) {
          decided(false, error);
          return;
        }
        if (!reply) {
          // Not cached: it would replace a real answer of the back end.
          decided(decidedBy(shownTag, false, "no usable reply of the back end"), nullptr);
          return;
        }
        // The entry is cached under the tag asked for, without a time or counter from the reply.
        reply->idTag = idTag;
        reply->lastUpdate.reset();
        reply->counter.reset();
        // Checked when the reply comes, as the list may have changed since the question. Refusals
        // are cached too.
        if (!localAuth_.contains(idTag)) {
          remoteAuth_.update(*reply, configuration_.getAuthCachePolicy(), kMaxCacheEntries);
        }
        decided(decidedBy(shownTag, reply->status == authlist::AuthStatus::Accepted, "back end"), nullptr);
      });
}

void AuthorizationLogic::onRemoteAuthorization(const std::string& idTag, std::uint32_t type, Done done) {
  enqueueRemote({true, idTag, type, std::move(done)});
}

void AuthorizationLogic::onRemoteDeauthorization(Done done) { enqueueRemote({false, {}, 0, std::move(done)}); }

// The run is shared because the back end's callback and waitingRun_ can hold it after this method
// returns. finished is set first, as settling may call it at once.
void AuthorizationLogic::carryOutRemoteChanges(std::vector<RemoteChange> changes, std::function<void()> finished) {
  auto run = std::make_shared<RemoteRun>();
  for (RemoteChange& change : changes) {
    run->add(std::move(change));
  }
  run->finished = std::move(finished);
  settleLatest(run);
}

// With grant A waiting and grant B taken in, B is the latest and is decided first; if it is
// accepted, A is answered as replaced and onDecided() drops its late reply.
void AuthorizationLogic::takeIn(const std::shared_ptr<RemoteRun>& run, std::vector<RemoteChange> changes) {
  for (RemoteChange& change : changes) {
    run->add(std::move(change));
  }
  settleLatest(run);
}

// Answers the open changes of a waiting run as replaced, so settleLatest() finds nothing open and
// finishes it. The deauthorisation itself is still in the queue and gets its own turn.
void AuthorizationLogic::cutShort(const std::shared_ptr<RemoteRun>& run) {
  if (const std::optional<std::size_t> latest = run->latestUnsettled()) {
    WALLBOX_LOG(6, "A remote deauthorization does not wait for the back end's decision on tag %s",
                redactIdTag(run->changes[*latest].idTag).c_str());
  }
  for (std::size_t i = 0; i < run->answers.size(); ++i) {
    if (!run->answers[i]) {
      run->answers[i] = replacedBy(false);
      ++run->replaced;
    }
  }
  settleLatest(run);
}

// Settles the newest open change, which can close older ones, and is called again until none is
// open or a decision has to be waited for.
void AuthorizationLogic::settleLatest(const std::shared_ptr<RemoteRun>& run) {
  {
    // No run counts as waiting while it is settled: a remote change queued by an answer's callback
    // stays in the queue, and takeIn() cannot grow the vectors under references held here.
    std::lock_guard<std::mutex> lock(queueMutex_);
    waitingRun_.reset();
  }
  const std::optional<std::size_t> latest = run->latestUnsettled();
  if (!latest) {
    answerDue(*run);
    if (run->replaced != 0) {
      WALLBOX_LOG(6, "%zu of %zu remote authorization changes that waited together replaced by a later one",
                  run->replaced, run->changes.size());
    }
    run->finished();
    return;
  }
  const std::size_t index = *latest;
  if (!run->changes[index].grant) {
    withdrawEveryBoard();
    run->withdrawnFor(index);
    settleLatest(run);
    return;
  }
  // Already there when it came while a newer change was open: with grants A and B, A's decision is
  // kept, and used here if B ends in an error.
  if (const std::optional<RemoteRun::Decision> decision = run->decisions[index]) {
    onLatestDecided(run, index, decision->accepted, decision->error);
    return;
  }
  // A grant is asked once; if a later one failed, an earlier one still being asked just waits on.
  // The flag is set before the call because authorize() may decide within it.
  if (!run->asking[index]) {
    run->asking[index] = true;
    try {
      const RemoteChange& grant = run->changes[index];
      authorize(grant.idTag, grant.type, [this, run, index](bool accepted, std::exception_ptr error) {
        onDecided(run, index, accepted, error);
      });
    } catch (...) {
      if (run->asking[index]) {
        onDecided(run, index, false, std::current_exception());
      }
      return;
    }
    // onDecided() has taken the run further, perhaps to its end; going on here would mark it as
    // waiting.
    if (!run->asking[index]) {
      return;  // decided at once
    }
  }
  // It waits for the back end: a deauthorisation asked before it does not,
  // nor the remote changes asked after it.
  withdrawBefore(run, index);
  answerDue(*run);
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    waitingRun_ = run;
  }
  // Called from within the loop, this returns at once and the loop sees waitingRun_; after a back
  // end's reply it starts the loop.
  runQueued();
}

void AuthorizationLogic::onDecided(const std::shared_ptr<RemoteRun>& run, std::size_t index, bool accepted,
                                   std::exception_ptr error) {
  run->asking[index] = false;
  if (run->answers[index]) {
    WALLBOX_LOG(6, "The decision on tag %s came after its RemoteAuthorization was answered: not applied",
                redactIdTag(run->changes[index].idTag).c_str());
    return;
  }
  run->decisions[index] = RemoteRun::Decision{accepted, error};
  if (run->latestUnsettled() == index) {
    settleLatest(run);
  }
}

void AuthorizationLogic::onLatestDecided(const std::shared_ptr<RemoteRun>& run, std::size_t latest, bool accepted,
                                         std::exception_ptr error) {
  const RemoteChange& grant = run->changes[latest];
  if (error) {
    // No board changes. The same question asked before it has this answer
    // too; the rest is decided as if it had not been asked.
    for (std::size_t i = 0; i <= latest; ++i) {
      // For grants A, B, B with the last failed, both B get the error and A is settled next; their
      // callers hear of it once A is answered.
      if (!run->answers[i] && run->changes[i].grant && run->changes[i].idTag == grant.idTag) {
        run->answers[i] = error;
      }
    }
    answerDue(*run);
    settleLatest(run);
    return;
  }
  if (!accepted) {
    // A refusal withdraws the authorisation of every board (its tag stays),
    // whatever was asked before it.
    WALLBOX_LOG(6, "Remote authorization of tag %s refused - the authorization of every board is withdrawn",
                redactIdTag(grant.idTag).c_str());
    withdrawEveryBoard();
    run->refusedFor(latest);
    settleLatest(run);
    return;
  }
  // If every board already runs for the same tag, type and vehicle session, nothing is withdrawn
  // in between and replaceBefore() answers the deauthorisation as replaced. Otherwise the boards
  // are withdrawn first and the deauthorisation counts as done.
  if (run->deauthorizationBefore(latest)) {
    if (everyBoardRuns(grant)) {
      WALLBOX_LOG(6, "The authorization of tag %s goes on: it was asked for again after its deauthorization",
                  redactIdTag(grant.idTag).c_str());
    } else {
      withdrawBefore(run, latest);
    }
  }
  // Bound to the vehicle as the queue has taken it so far: a later
  // VehicleSession ends it when it is another.
  forEachBoard([&](AuthorizationStateHandle& board) {
    board.authorize(grant.idTag, grant.type, vehicleSessionOf(board.getConnectorId()));
  });
  run->answers[latest] = nullptr;
  run->replaceBefore(latest);
  settleLatest(run);
}

// One withdrawal covers the open deauthorisations before latest. For deauthorisation, grant A,
// deauthorisation, grant B and latest = 3, last is 2: A is answered as replaced and both
// deauthorisations as done.
void AuthorizationLogic::withdrawBefore(const std::shared_ptr<RemoteRun>& run, std::size_t latest) {
  std::optional<std::size_t> last;
  for (std::size_t i = 0; i < latest; ++i) {
    if (!run->answers[i] && !run->changes[i].grant) {
      last = i;
    }
  }
  if (last) {
    withdrawEveryBoard();
    run->withdrawnFor(*last);
  }
}

void AuthorizationLogic::withdrawEveryBoard() {
  forEachBoard([](AuthorizationStateHandle& board) { board.setChargingAuthStatus(kNotAuthorized); });
}

bool AuthorizationLogic::everyBoardRuns(const RemoteChange& grant) {
  bool runs = true;
  forEachBoard([&](AuthorizationStateHandle& board) {
    runs = runs && board.runsFor(grant.idTag, grant.type, vehicleSessionOf(board.getConnectorId()));
  });
  return runs;
}

// Stops at the first open change: with answers {done, none, done} the third caller waits for the
// second. answered is raised before the call, so a failing callback is not called again.
void AuthorizationLogic::answerDue(RemoteRun& run) {
  while (run.answered < run.answers.size() && run.answers[run.answered]) {
    const RemoteChange& change = run.changes[run.answered];
    const std::exception_ptr answer = *run.answers[run.answered];
    ++run.answered;
    if (!change.done) {
      continue;
    }
    // The queue goes on whatever an answer meets.
    try {
      change.done(answer);
    } catch (...) {
      WALLBOX_LOG(3, "Answering a remote authorization change failed: %s", framework::currentExceptionText().c_str());
    }
  }
}

void AuthorizationLogic::onFreeChargingChanged() {
  for (const auto& entry : topology_.getPowerBoards()) {
    applyFreeCharging(ConnectorId(entry.first));
  }
}

// The setting is read when the change has its turn, not when it is queued, so the boards follow
// the latest value.
void AuthorizationLogic::applyFreeCharging(const ConnectorId& board) {
  enqueue([this, board](std::function<void()> finished) {
    applyFreeChargingNow(board);
    finished();
  });
}

// With free charging off, this withdraws whatever the board has, a tag's grant included. With it
// on, the session is left empty: the authorisation is not bound to a vehicle.
void AuthorizationLogic::applyFreeChargingNow(const ConnectorId& board) {
  auto handle = states_.find(board);
  if (!handle) {
    return;
  }
  if (!configuration_.getFreeCharging()) {
    handle->setChargingAuthStatus(kNotAuthorized);
    return;
  }
  std::string tag = configuration_.getFreeChargingID();
  if (tag.empty()) {
    tag = kFreeChargingTag;
  }
  handle->authorize(tag, AuthorizedTagType::FreeCharging, "");
}

// With free charging on, an authorised board is left as it is and any other is authorised anew.
void AuthorizationLogic::endSessionNow(AuthorizationStateHandle& handle) {
  if (!configuration_.getFreeCharging()) {
    handle.setChargingAuthStatus(kNotAuthorized);
  } else if (handle.getChargingAuthStatus() != kAuthorized) {
    applyFreeChargingNow(handle.getConnectorId());
  }
}

// Sessions are kept per power board. An empty result leaves the grant unbound until
// takeVehicleSession() binds it to the session read first.
std::string AuthorizationLogic::vehicleSessionOf(const ConnectorId& board) const {
  std::lock_guard<std::mutex> lock(vehicleSessionsMutex_);
  const auto known = vehicleSessions_.find(ConnectorId(board.powerBoard));
  return known == vehicleSessions_.end() ? std::string() : known->second;
}

void AuthorizationLogic::onVehicleSession(const ConnectorId& board, const std::string& session) {
  enqueue([this, board = ConnectorId(board.powerBoard), session](std::function<void()> finished) {
    takeVehicleSession(board, session);
    finished();
  });
}

// Goes back to the last session that was not empty: after "S1" and then "", grants are bound to
// "S1" again once the owner has left.
void AuthorizationLogic::onVehicleSessionOwnerLeft(const ConnectorId& board) {
  enqueue([this, board = ConnectorId(board.powerBoard)](std::function<void()> finished) {
    {
      std::lock_guard<std::mutex> lock(vehicleSessionsMutex_);
      const auto last = lastVehicleSessions_.find(board);
      vehicleSessions_[board] = last == lastVehicleSessions_.end() ? std::string() : last->second;
    }
    finished();
  });
}

// Another vehicle ends the authorisation, an unbound tag's grant is bound to this session, and
// free charging stays unbound. A board without a state returns before its session is recorded.
void AuthorizationLogic::takeVehicleSession(const ConnectorId& board, const std::string& session) {
  auto handle = states_.find(board);
  if (!handle) {
    return;
  }
  {
    std::lock_guard<std::mutex> lock(vehicleSessionsMutex_);
    vehicleSessions_[board] = session;
    if (!session.empty()) {
      lastVehicleSessions_[board] = session;
    }
  }
  if (session.empty()) {
    // Not published yet: what was granted stays as it is, and the grants
    // from now on wait for the vehicle read first.
    return;
  }
  if (handle->getChargingAuthStatus() != kAuthorized) {
    return;
  }
  const std::string bound = handle->getAuthorizedSession();
  if (isAnotherVehicle(bound, session)) {
    WALLBOX_LOG(6, "The vehicle at power board %u is another than the one authorised: its authorisation ends",
                board.powerBoard);
    handle->setChargingAuthStatus(kNotAuthorized);
    if (configuration_.getFreeCharging()) {
      applyFreeChargingNow(board);
    }
  } else if (bound.empty() && handle->getAuthorizedTagType() != AuthorizedTagType::FreeCharging) {
    // Given before tessard was read (or restored from a file that did not
    // keep it): it belongs to the vehicle read first.
    WALLBOX_LOG(6, "PB %u: the authorization of tag %s belongs to the vehicle session read first",
                board.powerBoard, redactIdTag(handle->getAuthorizedTag()).c_str());
    handle->setAuthorizedSession(session);
  }
}

void AuthorizationLogic::onChargingSessionEnded(const ConnectorId& board) {
  enqueue([this, board](std::function<void()> finished) {
    if (auto handle = states_.find(board)) {
      endSessionNow(*handle);
    }
    finished();
  });
}

void AuthorizationLogic::onTransactionStarted(const ConnectorId& board, std::uint32_t startTime) {
  enqueue([this, board, startTime](std::function<void()> finished) {
    if (auto handle = states_.find(board)) {
      handle->setTransactionStartTime(startTime);
    }
    finished();
  });
}

void AuthorizationLogic::resumeAuthorization(const ConnectorId& board) {
  enqueue([this, board](std::function<void()> finished) {
    if (auto handle = states_.find(board)) {
      handle->resume();
    }
    finished();
  });
}

// One connector showing a vehicle is enough, but leaving needs a reading from every connector: {no
// vehicle, not read} does neither. The empty check is there because std::all_of is true for no
// readings.
void AuthorizationLogic::recheckVehicles(const ConnectorId& board, const std::vector<PilotReading>& readings) {
  const auto read = [](const PilotReading& pilot) { return pilot.has_value(); };
  if (std::any_of(readings.begin(), readings.end(), showsVehicle)) {
    onVehicleConnected(board);
  } else if (!readings.empty() && std::all_of(readings.begin(), readings.end(), read)) {
    onVehicleLeft(board);
  }
}

void AuthorizationLogic::recheckSessions(const ConnectorId& board,
                                         const std::vector<std::optional<SessionReading>>& readings) {
  std::vector<SessionReading> sessions;
  for (const std::optional<SessionReading>& reading : readings) {
    if (!reading) {
      return;  // taken up once every connector is read
    }
    sessions.push_back(*reading);
  }
  if (sessions.empty()) {
    return;
  }
  enqueue([this, board, sessions](std::function<void()> finished) {
    auto handle = states_.find(board);
    if (!handle) {
      finished();
      return;
    }
    const unsigned n = board.powerBoard;
    const bool inProgress =
        std::any_of(sessions.begin(), sessions.end(), [](const SessionReading& s) { return s.sessionStatus == 1; });
    // Only a begun session can be ended here. An authorisation given ahead of its vehicle stays,
    // though morvend reports no session yet.
    if (handle->hasSessionBegun()) {
      const std::uint32_t started = handle->getTransactionStartTime();
      if (const auto over = sessionOver(started, sessions, configuration_.getFreeCharging())) {
        WALLBOX_LOG(6, "PB %u: %s - the authorization of the ended session is withdrawn", n, over->c_str());
        endSessionNow(*handle);
      } else {
        WALLBOX_LOG(6, "PB %u: morvend reports the session in progress", n);
        for (const SessionReading& session : sessions) {
          // Fills in a missing start time from the first connector with transactionStatus 1: of
          // starts 500 and 700 with that status the board gets 500.
          if (started == 0 && session.transactionStatus == 1) {
            handle->setTransactionStartTime(session.transactionStartTime);
            break;
          }
        }
      }
    } else if (handle->getChargingAuthStatus() == kAuthorized) {
      WALLBOX_LOG(6, "PB %u: morvend reports %s - the authorization waits for its vehicle", n,
                  inProgress ? "a session" : "no session");
    } else {
      WALLBOX_LOG(6, "PB %u: morvend reports %s", n, inProgress ? "a session" : "no session");
    }
    finished();
  });
}

void AuthorizationLogic::enqueue(Change change) {
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    queue_.push_back({std::nullopt, std::move(change)});
  }
  runQueued();
}

void AuthorizationLogic::enqueueRemote(RemoteChange change) {
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    queue_.push_back({std::move(change), {}});
  }
  runQueued();
}

// One loop runs at a time: while draining_ is set, other calls return and the loop sees their
// changes when it next takes the lock. It ends when the queue is empty or has to wait, and
// finished() or the bus callback calls in again. The lock is dropped around calls that come back
// into methods taking it.
void AuthorizationLogic::runQueued() {
  std::unique_lock<std::mutex> lock(queueMutex_);
  // A change that finishes at once calls back in here: the loop below goes on.
  if (draining_) {
    return;
  }
  draining_ = true;
  while (!awaitingCalls_ && !queue_.empty()) {
    // Remote changes that run and wait for the back end let the remote
    // changes asked after them in; any other change waits for them.
    const std::shared_ptr<RemoteRun> waiting = changeRunning_ ? waitingRun_ : nullptr;
    if (changeRunning_ && !waiting) {
      break;
    }
    if (waiting) {
      // The whole queue is searched, as a deauthorisation behind other changes does not wait for
      // the back end either. Those before it still go first once the run is cut short.
      const bool deauthorization = std::any_of(queue_.begin(), queue_.end(), [](const Queued& queued) {
        return queued.remote && !queued.remote->grant;
      });
      if (deauthorization) {
        lock.unlock();
        cutShort(waiting);
        lock.lock();
        continue;
      }
      // Another kind of change keeps its place and holds back the grants behind it until the run
      // has finished.
      if (!queue_.front().remote) {
        break;
      }
    }
    Change change;
    if (!queue_.front().remote) {
      change = std::move(queue_.front().change);
      queue_.pop_front();
    } else if (callsReceived_ != nullptr && !callsTaken_) {
      // The calls that the bus holds for the daemon are taken in first,
      // each queued as it comes, so that remote changes asked while it hung
      // wait together.
      awaitingCalls_ = true;
      lock.unlock();
      // If the callback comes at once, its runQueued() returns and this loop goes on with
      // callsTaken_ set; if later, the loop ends on awaitingCalls_ and the callback starts it
      // again.
      callsReceived_->afterCallsReceived([this, alive = std::weak_ptr<const bool>(alive_)] {
        if (!alive.lock()) {
          return;
        }
        {
          std::lock_guard<std::mutex> takenLock(queueMutex_);
          awaitingCalls_ = false;
          callsTaken_ = true;
        }
        runQueued();
      });
      lock.lock();
      continue;
    } else {
      // Reset so that the next batch takes in the bus's calls anew. From grant A, deauthorisation,
      // free charging, grant B this batch is the first two; B gets its turn after free charging.
      callsTaken_ = false;
      std::vector<RemoteChange> changes;
      while (!queue_.empty() && queue_.front().remote) {
        changes.push_back(std::move(*queue_.front().remote));
        queue_.pop_front();
      }
      if (waiting) {
        lock.unlock();
        takeIn(waiting, std::move(changes));
        lock.lock();
        continue;
      }
      change = [this, changes = std::move(changes)](std::function<void()> finished) mutable {
        carryOutRemoteChanges(std::move(changes), std::move(finished));
      };
    }
    changeRunning_ = true;
    lock.unlock();
    change([this, alive = std::weak_ptr<const bool>(alive_)] {
      if (!alive.lock()) {
        return;  // finished by a peer's answer after the logic has gone
      }
      {
        std::lock_guard<std::mutex> finishedLock(queueMutex_);
        changeRunning_ = false;
      }
      runQueued();
    });
    lock.lock();
  }
  draining_ = false;
}

// Changes held back for the bus's calls count too, as they stay queued meanwhile.
bool AuthorizationLogic::hasPendingChanges() const {
  std::lock_guard<std::mutex> lock(queueMutex_);
  return changeRunning_ || !queue_.empty();
}

void AuthorizationLogic::onVehicleConnected(const ConnectorId& board) {
  if (auto handle = states_.find(board)) {
    handle->stopConnectionTimeout();
  }
}

// Stands in for morvend while it is away. Whether a session has begun is asked in the change's
// turn; without one the authorisation stays for a vehicle to come.
void AuthorizationLogic::onVehicleLeft(const ConnectorId& board) {
  if (morvendPresent_.load()) {
    return;  // morvend tells the end of the session
  }
  enqueue([this, board](std::function<void()> finished) {
    auto handle = states_.find(board);
    if (handle && handle->hasSessionBegun()) {
      WALLBOX_LOG(6, "PB %u: the vehicle left while morvend is away - the authorization of its session ends",
                  board.powerBoard);
      endSessionNow(*handle);
    }
    finished();
  });
}

void AuthorizationLogic::onBackendConnectionStatus(std::optional<std::uint32_t> status) {
  backendStatus_.setConnectionStatus(status);
}

void AuthorizationLogic::forEachBoard(const std::function<void(AuthorizationStateHandle&)>& action) {
  states_.forEach(action);
}

bool AuthorizationLogic::isFreeCharging() const { return configuration_.getFreeCharging(); }

bool AuthorizationLogic::isAuthorizeRemoteTxRequests() const {
  return configuration_.getAuthorizeRemoteTxRequests();
}

}  // namespace gatewarden::authorization
