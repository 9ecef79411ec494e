#include "gatewarden/src/Gatewarden.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gatewarden/src/authlist/LocalAuth.hpp"
#include "gatewarden/src/authlist/RemoteAuth.hpp"
#include "gatewarden/src/configuration/GatewardenConfig.hpp"
#include "gatewarden/src/dbus/BusRoundTrip.hpp"
#include "gatewarden/src/dbus/ConnectorPeer.hpp"
#include "gatewarden/src/dbus/DBusServer.hpp"
#include "gatewarden/src/dbus/GatewardenProxy.hpp"
#include "gatewarden/src/dbus/Names.hpp"
#include "gatewarden/src/dbus/OcppProxy.hpp"
#include "framework/Logger.hpp"

#include <glibmm/main.h>

namespace gatewarden {
namespace {

using Change = framework::dbus::PeerReader::Change;

std::int32_t periodMs(std::chrono::milliseconds period) {
  return static_cast<std::int32_t>(std::max<std::chrono::milliseconds::rep>(1, period.count()));
}

// How gatewarden reads each of its peers.
framework::dbus::PeerReaderSettings readerSettings(const Gatewarden::Settings& settings) {
  framework::dbus::PeerReaderSettings reader;
  reader.timeout = std::chrono::milliseconds(std::max(1, settings.peerReadTimeout_ms));
  reader.retry = {std::chrono::milliseconds(std::max(1, settings.peerReadRetry_ms)),
                  std::chrono::milliseconds(std::max(settings.peerReadRetry_ms, settings.peerReadRetryLongest_ms))};
  return reader;
}

}  // namespace

Gatewarden::Gatewarden(const ConnectorTopology& topology, configuration::GatewardenConfig& configuration,
                       authlist::LocalAuth& localAuth, authlist::RemoteAuth& remoteAuth, Settings settings)
    : topology_(topology),
      configuration_(configuration),
      localAuth_(localAuth),
      remoteAuth_(remoteAuth),
      settings_(settings),
      ocppProxy_(std::make_unique<dbus::OcppProxy>(
          std::chrono::milliseconds(std::max(1, settings_.backendCallTimeout_ms)))),
      emitter_(std::make_unique<dbus::GatewardenProxy>()),
      tessard_(std::make_unique<dbus::ConnectorPeer>(
          topology_, dbus::kTessardName, "tessard", dbus::kTessardBasePath, dbus::kTessardConnectorInterface,
          framework::dbus::PeerSource::Items{{"PilotState", "i"}, {"ChargerState", "u"}, {"VehicleSession", "s"}})),
      morvend_(std::make_unique<dbus::ConnectorPeer>(
          topology_, dbus::kMorvendName, "morvend", dbus::kMorvendBasePath, dbus::kMorvendChargingInterface,
          framework::dbus::PeerSource::Items{
              {"ChargingSessionStatus", "u"}, {"TransactionStatus", "u"}, {"TransactionStartTime", "u"}})),
      pilotStates_(std::make_unique<dbus::PilotStatesKnown>(*tessard_)),
      callsReceived_(std::make_unique<dbus::BusRoundTrip>()),
      store_(settings_.authorizationFile),
      boardContext_{topology_, configuration_, timerTask_,          *pilotStates_,
                    *emitter_, &store_,        settings_.wallClock, settings_.bootClock},
      states_(boardContext_),
      logic_(topology_, configuration_, localAuth_, remoteAuth_, states_, backendStatus_, *ocppProxy_,
             callsReceived_.get()),
      server_(std::make_unique<dbus::DBusServer>(logic_)),
      restoredBoards_(states_.restore(store_.load())),
      startLoop_(Glib::MainLoop::create()) {
  timerTask_.start();
}

Gatewarden::~Gatewarden() {
  // The connection time-outs and the housekeeping call back into the board
  // states, the list, the cache and the configuration: the timer thread
  // ends before any of them goes.
  timerTask_.cancel();
  timerTask_.join();
  // A write of the authorisations that failed and waits for its retry is
  // tried once more: a disk that works again has them for the next start.
  store_.flush();
  server_->stop();
  storeRetry_.disconnect();
  tessardWaitOver_.disconnect();
  // The readers end before the logic their handlers call into.
  stopReadingPeers();
  ocppProxy_.reset();
  server_.reset();
}

void Gatewarden::run() {
  // From the start: the stored authorisations are decided on what tessard
  // and morvend report, and what their owners answer later is taken up.
  readConnectorPeers();
  // Before the name is owned, so that nobody (tessard, morvend) reads an
  // authorisation whose session ended, or whose wait for its vehicle did,
  // while gatewarden was away. What lapsed needs no peer to tell.
  restoredBoards_ = states_.decideRestored(restoredBoards_, nullptr);
  if (!restoredBoards_.empty()) {
    awaitTessard();
  }
  if (!stopRequested_.load()) {
    server_->setOnNameAcquired([this] { lateInitialize(); });
    server_->run();
  }
  // On the thread that made the readers: nothing of the peers is handled
  // once the loop has ended.
  stopReadingPeers();
}

void Gatewarden::readConnectorPeers() {
  const auto settings = readerSettings(settings_);
  tessard_->follow([this](const PeerReport& report, const Changed& changed) { onTessard(report, changed); },
                   settings);
  morvend_->follow([this](const PeerReport& report, const Changed& changed) { onMorvend(report, changed); },
                   settings);
}

void Gatewarden::stopReadingPeers() {
  centrald_.reset();
  tessard_->stop();
  morvend_->stop();
}

void Gatewarden::stop() {
  timerTask_.cancel();
  stopServer();
}

void Gatewarden::stopServer() {
  stopRequested_.store(true);
  startLoop_->quit();
  server_->stop();
}

void Gatewarden::awaitTessard() {
  WALLBOX_LOG(6, "Stored authorizations are decided once tessard has been read (within %d ms): the bus name waits",
              settings_.tessardWait_ms);
  awaitingTessard_ = true;
  tessardWaitOver_ = Glib::signal_timeout().connect(
      [this] {
        onTessardWaitOver();
        return false;
      },
      static_cast<unsigned>(std::max(0, settings_.tessardWait_ms)));
  // What the readers knew before the wait began.
  decideRestoredWhenRead();
  if (awaitingTessard_ && !stopRequested_.load()) {
    startLoop_->run();
  }
  awaitingTessard_ = false;
  tessardWaitOver_.disconnect();
}

void Gatewarden::endTessardWait() {
  awaitingTessard_ = false;
  startLoop_->quit();
}

void Gatewarden::onTessardWaitOver() {
  if (!awaitingTessard_) {
    return;
  }
  if (const auto readings = restoredReadings()) {
    // Only morvend was waited for: what needed it is not resumed.
    WALLBOX_LOG(4, "morvend was not read within %d ms: the stored authorizations are decided without it",
                settings_.tessardWait_ms);
    decideRestored(*readings);
    return;
  }
  const std::string rounds = restoredReads_ == 0 && tessard_->owner().empty()
                                 ? "it was not on the bus"
                                 : std::to_string(restoredReads_) + " rounds of reads, none complete";
  states_.dropRestored(restoredBoards_, "tessard was not read within " + std::to_string(settings_.tessardWait_ms) +
                                            " ms (" + rounds + ")");
  restoredBoards_.clear();
  endTessardWait();
}

void Gatewarden::onTessardForRestored(const PeerReport& report, const ConnectorId& connector) {
  if (std::find(restoredBoards_.begin(), restoredBoards_.end(), ConnectorId(connector.powerBoard)) ==
      restoredBoards_.end()) {
    return;
  }
  ++restoredReads_;
  const auto pilot = tessard_->value<gint32>(connector.powerBoard, connector.connector, "PilotState");
  if (pilot && *pilot >= 0) {
    return;
  }
  // One failed round is told at info with its reason, the rest at debug:
  // a tessard that keeps failing costs one line, not one per round.
  ++failedRounds_;
  const std::string why = !pilot ? (report.change == Change::Failed ? "its read failed" : "no PilotState")
                                 : "PilotState " + std::to_string(*pilot);
  WALLBOX_LOG(failedRounds_ == 1 ? 6 : 7,
              "tessard not read for the stored authorizations (round %llu of reads): PB %u connector %u: %s - %s",
              static_cast<unsigned long long>(restoredReads_), connector.powerBoard, connector.connector, why.c_str(),
              pilot ? "read when it reports the board" : "read again shortly");
}

std::optional<authorization::ConnectorReadings> Gatewarden::restoredReadings() const {
  if (tessard_->owner().empty()) {
    return std::nullopt;
  }
  authorization::ConnectorReadings readings;
  for (const ConnectorId& board : restoredBoards_) {
    for (const std::uint32_t connector : topology_.getConnectors(board.powerBoard)) {
      authorization::ConnectorNow now;
      now.pilotState = pilotStates_->getPilotState(board.powerBoard, connector);
      if (!now.pilotState) {
        return std::nullopt;  // tessard not read yet
      }
      now.chargerState = tessard_->value<guint32>(board.powerBoard, connector, "ChargerState");
      now.vehicleSession =
          tessard_->value<Glib::ustring>(board.powerBoard, connector, "VehicleSession").value_or("").raw();
      now.session = dbus::sessionKnown(*morvend_, board.powerBoard, connector);
      readings[{board.powerBoard, connector}] = now;
    }
  }
  return readings;
}

bool Gatewarden::morvendAnswered() const {
  if (morvend_->ownerKnown() && morvend_->owner().empty()) {
    return true;  // not on the bus: not waited for, unless a board needs it
  }
  for (const ConnectorId& board : restoredBoards_) {
    for (const std::uint32_t connector : topology_.getConnectors(board.powerBoard)) {
      if (!morvend_->asked(board.powerBoard, connector)) {
        return false;
      }
    }
  }
  return true;
}

void Gatewarden::decideRestoredWhenRead() {
  if (!awaitingTessard_) {
    return;
  }
  const auto readings = restoredReadings();
  if (!readings || !morvendAnswered()) {
    return;
  }
  // A car that draws current: whether the transaction begun under the
  // authorisation still runs, only morvend tells, present or not yet.
  const std::vector<ConnectorId> awaiting = states_.awaitingMorvend(restoredBoards_, *readings);
  for (const ConnectorId& board : awaiting) {
    if (toldAwaitingMorvend_.insert(board).second) {
      WALLBOX_LOG(6, "PB %u: a car draws current - its stored authorization waits for morvend, which tells whether "
                     "its transaction runs",
                  board.powerBoard);
    }
  }
  if (!awaiting.empty()) {
    return;
  }
  WALLBOX_LOG(6, "Stored authorizations decided on tessard's reading (round %llu of reads)",
              static_cast<unsigned long long>(restoredReads_));
  decideRestored(*readings);
}

void Gatewarden::decideRestored(const authorization::ConnectorReadings& readings) {
  restoredBoards_ = states_.decideRestored(restoredBoards_, &readings);
  endTessardWait();
}

void Gatewarden::onSignal(int signalNumber) {
  WALLBOX_LOG(6, "Received OS signal #: %d", signalNumber);
  stopServer();
}

void Gatewarden::setAutoStop(std::uint32_t runs) { autoStopCountdown_.store(runs); }

void Gatewarden::lateInitialize() {
  if (lateInitialized_) {
    WALLBOX_LOG(6, "DBus name acquired again - peers are followed already");
    return;
  }
  lateInitialized_ = true;
  readConnectorPeers();
  // Its signals are followed before its status is read (which it is not
  // known until): a change that comes in between is not lost.
  framework::dbus::PeerReaderSettings centraldSettings = readerSettings(settings_);
  centraldSettings.peer = "centrald";
  centraldSettings.followChanges = true;
  centrald_ = std::make_unique<framework::dbus::PeerReader>(
      dbus::OcppProxy::kServiceName,
      std::vector<framework::dbus::PeerSource>{framework::dbus::PeerSource::properties(
          dbus::OcppProxy::kObjectPath, dbus::OcppProxy::kInterface, {{"BackendConnectionStatus", "u"}})},
      [this](const PeerReport& report) { onCentrald(report); }, centraldSettings);
  for (const auto& entry : topology_.getPowerBoards()) {
    const ConnectorId id(entry.first);
    if (std::find(restoredBoards_.begin(), restoredBoards_.end(), id) != restoredBoards_.end()) {
      logic_.resumeAuthorization(id);
    } else {
      logic_.applyFreeCharging(id);
    }
    // The vehicle the grants from now on are bound to, and which ends a
    // restored authorisation of another.
    logic_.onVehicleSession(id, vehicleSessionOf(entry.first));
  }
  // What morvend answered before: its sessions are taken up now, after the
  // boards' own changes.
  if (morvend_->ownerKnown()) {
    onMorvendOwner(!morvend_->owner().empty(), true);
    for (const auto& entry : topology_.getPowerBoards()) {
      recheckSessions(entry.first);
    }
  }
  housekeepingTimer_ = timerTask_.makeTimer([this] { housekeeping(); }, periodMs(settings_.housekeepingPeriod));
  timerTask_.startPeriodicTimer(housekeepingTimer_);
  // A failed write of the authorisations is tried again from the main loop
  // (after its back-off), not on the thread of the connection time-outs.
  storeRetry_ = Glib::signal_timeout().connect(
      [this] {
        store_.retryIfDue();
        return true;
      },
      static_cast<unsigned>(periodMs(settings_.housekeepingPeriod)));
  followingPeers_.store(true);
}

void Gatewarden::onCentrald(const PeerReport& report) {
  switch (report.change) {
    case Change::NewOwner:
      logic_.onBackendConnectionStatus(std::nullopt);
      if (!report.initial) {
        WALLBOX_LOG(6, "centrald has a new owner: reading BackendConnectionStatus again");
      }
      return;
    case Change::NoOwner:
      // A back end that cannot be asked is not known to be online: a tag
      // that only it could accept is refused, whatever it said last.
      logic_.onBackendConnectionStatus(std::nullopt);
      if (report.initial) {
        WALLBOX_LOG(3, "centrald is not on the bus: BackendConnectionStatus not read - the back end counts as offline "
                       "until it is");
      } else {
        WALLBOX_LOG(6, "centrald has left the bus: the back end's status is not known until its next owner is read");
      }
      return;
    case Change::Read: {
      const auto status = centrald_->value<guint32>(0, "BackendConnectionStatus");
      if (status) {
        WALLBOX_LOG(6, "Back end %s (BackendConnectionStatus %u)", *status == 0 ? "online" : "offline", *status);
      }
      logic_.onBackendConnectionStatus(status);
      return;
    }
    case Change::Failed:
      return;  // as before the read; asked again
  }
}

void Gatewarden::onTessard(const PeerReport& report, const Changed& changed) {
  switch (report.change) {
    case Change::NewOwner:
      if (awaitingTessard_) {
        WALLBOX_LOG(6, "tessard %s: reading the connectors of the stored authorizations",
                    report.initial ? "is on the bus" : "has an owner");
      } else if (lateInitialized_ && !report.initial) {
        WALLBOX_LOG(6, "tessard has a new owner: reading the vehicle of every connector");
      }
      if (lateInitialized_) {
        // What it publishes comes after this on the bus: a tap from now on
        // belongs to its vehicle, which is not read yet.
        forEachBoard([this](const ConnectorId& board) { logic_.onVehicleSession(board, ""); });
      }
      return;
    case Change::NoOwner:
      if (awaitingTessard_) {
        WALLBOX_LOG(6, "tessard %s: the stored authorizations wait for it",
                    report.initial ? "is not on the bus" : "has left the bus");
      } else if (lateInitialized_ && !report.initial) {
        WALLBOX_LOG(6, "tessard has left the bus: the vehicles are read again when it is back");
      }
      if (lateInitialized_) {
        forEachBoard([this](const ConnectorId& board) { logic_.onVehicleSessionOwnerLeft(board); });
      }
      return;
    case Change::Read:
    case Change::Failed: {
      const ConnectorId connector = tessard_->connectorOf(report.source);
      if (awaitingTessard_) {
        onTessardForRestored(report, connector);
        decideRestoredWhenRead();
      } else if (lateInitialized_ && report.change == Change::Read) {
        takeTessard(report, changed, connector);
      }
      return;
    }
  }
}

void Gatewarden::takeTessard(const PeerReport& report, const Changed& changed, const ConnectorId& connector) {
  const std::uint32_t board = connector.powerBoard;
  const auto& connectors = topology_.getConnectors(board);
  // The vehicle first: a PilotState in the same signal is of the vehicle
  // there now.
  if (!connectors.empty() && connectors.front() == connector.connector &&
      (!report.signalled || changed.count("VehicleSession") != 0)) {
    logic_.onVehicleSession(ConnectorId(board), vehicleSessionOf(board));
  }
  if (!report.signalled) {
    // A new owner signals no change for what it reads first: its answer is
    // taken as its signals would be.
    recheckVehicles(board);
    return;
  }
  if (changed.count("PilotState") == 0) {
    return;
  }
  const authorization::PilotReading pilot = pilotStates_->getPilotState(board, connector.connector);
  if (authorization::showsVehicle(pilot)) {
    logic_.onVehicleConnected(ConnectorId(board));
  } else if (pilot && *pilot == 0) {
    logic_.onVehicleLeft(ConnectorId(board));
  }
}

std::string Gatewarden::vehicleSessionOf(std::uint32_t board) const {
  const auto& connectors = topology_.getConnectors(board);
  if (connectors.empty()) {
    return {};
  }
  if (!tessard_->owner().empty()) {
    // Its own, not one of an owner before: "" until it is read.
    return tessard_->value<Glib::ustring>(board, connectors.front(), "VehicleSession").value_or("").raw();
  }
  // A tessard that has left: the vehicle it saw last.
  return tessard_->lastKnown<Glib::ustring>(board, connectors.front(), "VehicleSession").value_or("").raw();
}

void Gatewarden::forEachBoard(const std::function<void(const ConnectorId& board)>& action) const {
  for (const auto& entry : topology_.getPowerBoards()) {
    action(ConnectorId(entry.first));
  }
}

void Gatewarden::onMorvend(const PeerReport& report, const Changed& changed) {
  switch (report.change) {
    case Change::NewOwner:
    case Change::NoOwner:
      if (lateInitialized_) {
        onMorvendOwner(report.change == Change::NewOwner, report.initial);
      }
      return;
    case Change::Read:
    case Change::Failed:
      if (awaitingTessard_) {
        decideRestoredWhenRead();
      } else if (lateInitialized_ && report.change == Change::Read && report.signalled) {
        takeMorvendSignal(changed, morvend_->connectorOf(report.source));
      } else if (lateInitialized_ && report.change == Change::Read) {
        // A new owner may not have told the end of a session that ended
        // while it or gatewarden was away.
        recheckSessions(morvend_->connectorOf(report.source).powerBoard);
      }
      return;
  }
}

void Gatewarden::takeMorvendSignal(const Changed& changed, const ConnectorId& connector) {
  const ConnectorId board(connector.powerBoard);
  const auto value = [&](const char* item) {
    return morvend_->value<guint32>(connector.powerBoard, connector.connector, item);
  };
  // A transaction's start comes first: it belongs to the session that a
  // change to 0 in the same signal would end.
  const auto transaction = value("TransactionStatus");
  const auto started = value("TransactionStartTime");
  if ((changed.count("TransactionStatus") != 0 || changed.count("TransactionStartTime") != 0) && transaction &&
      *transaction == 1 && started) {
    logic_.onTransactionStarted(board, *started);
  }
  // A session that begins says nothing about the vehicle (a board may
  // report itself ready without one): tessard's PilotState tells that.
  const auto session = value("ChargingSessionStatus");
  if (changed.count("ChargingSessionStatus") != 0 && session && *session == 0) {
    logic_.onChargingSessionEnded(board);
  }
}

void Gatewarden::onMorvendOwner(bool present, bool initial) {
  logic_.setSessionReporterPresent(present);
  if (present) {
    WALLBOX_LOG(6, "morvend %s: reading the session status of every connector",
                initial ? "is on the bus" : "has a new owner");
  } else if (!initial) {
    WALLBOX_LOG(6, "morvend has left the bus: the session status is read again when it is back");
  }
}

void Gatewarden::recheckVehicles(std::uint32_t board) {
  std::vector<authorization::PilotReading> readings;
  for (const std::uint32_t connector : topology_.getConnectors(board)) {
    readings.push_back(pilotStates_->getPilotState(board, connector));
  }
  logic_.recheckVehicles(ConnectorId(board), readings);
}

void Gatewarden::recheckSessions(std::uint32_t board) {
  std::vector<std::optional<authorization::SessionReading>> readings;
  for (const std::uint32_t connector : topology_.getConnectors(board)) {
    readings.push_back(dbus::sessionKnown(*morvend_, board, connector));
  }
  logic_.recheckSessions(ConnectorId(board), readings);
}

void Gatewarden::housekeeping() {
  if (configuration_.storeDelay() != 0) {
    configuration_.saveIfDue(configuration_.storeDelay());
  }
  if (localAuth_.storeDelay() != 0) {
    localAuth_.saveIfDue(localAuth_.storeDelay());
  }
  const unsigned lifeTime = configuration_.getAuthCacheLifeTime();
  const std::uint32_t now = settings_.wallClock->nowSeconds();
  if (lifeTime != 0 && now > lifeTime) {
    remoteAuth_.purgeOlderThan(now - lifeTime);
  }
  if (remoteAuth_.storeDelay() != 0) {
    remoteAuth_.saveIfDue(remoteAuth_.storeDelay());
  }
  std::uint32_t left = autoStopCountdown_.load();
  while (left != 0 && !autoStopCountdown_.compare_exchange_weak(left, left - 1)) {
  }
  if (left == 1) {
    WALLBOX_LOG(6, "Automatic shutdown triggered, stopping...");
    stopServer();
  }
}

}  // namespace gatewarden
