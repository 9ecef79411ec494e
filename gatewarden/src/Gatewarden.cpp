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
#include "gatewarden/src/dbus/DBusServer.hpp"
#include "gatewarden/src/dbus/GatewardenProxy.hpp"
#include "gatewarden/src/dbus/Names.hpp"
#include "gatewarden/src/dbus/OcppProxy.hpp"
#include "gatewarden/src/dbus/PbProxy.hpp"
#include "gatewarden/src/dbus/SignalHandlers.hpp"
#include "framework/Logger.hpp"
#include "framework/dbus/NameOwnerFollower.hpp"

#include <glibmm/main.h>

namespace gatewarden {
namespace {

std::int32_t periodMs(std::chrono::milliseconds period) {
  return static_cast<std::int32_t>(std::max<std::chrono::milliseconds::rep>(1, period.count()));
}

}  // namespace

Gatewarden::Gatewarden(const ConnectorTopology& topology, configuration::GatewardenConfig& configuration,
                       authlist::LocalAuth& localAuth, authlist::RemoteAuth& remoteAuth, Settings settings)
    : topology_(topology),
      configuration_(configuration),
      localAuth_(localAuth),
      remoteAuth_(remoteAuth),
      settings_(settings),
      ocppProxy_(std::make_unique<dbus::OcppProxy>()),
      pbProxy_(std::make_unique<dbus::PbProxy>()),
      morvendProxy_(std::make_unique<dbus::MorvendProxy>()),
      emitter_(std::make_unique<dbus::GatewardenProxy>()),
      store_(settings_.authorizationFile),
      boardContext_{topology_, configuration_, timerTask_, *pbProxy_, *emitter_, &store_, settings_.wallClock,
                    settings_.bootClock},
      states_(boardContext_),
      logic_(topology_, configuration_, localAuth_, remoteAuth_, states_, backendStatus_, *ocppProxy_),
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
  tessardReadRetry_.disconnect();
  centrald_.reset();
  morvendFollower_.reset();
  tessardFollower_.reset();
  // Subscriptions end before the logic their handlers call into.
  ocppProxy_.reset();
  pbProxy_.reset();
  morvendProxy_.reset();
  server_.reset();
}

void Gatewarden::run() {
  // From the start: the stored authorisations are decided on what tessard
  // reports once it has an owner, and every later owner is read again.
  tessardFollower_ = std::make_unique<framework::dbus::NameOwnerFollower>(
      dbus::PbProxy::kServiceName, [this](const framework::dbus::NameOwner& owner) { onTessardOwner(owner); });
  // Before the name is owned, so that nobody (tessard, morvend) reads an
  // authorisation whose session ended, or whose wait for its vehicle did,
  // while gatewarden was away. What lapsed needs no peer to tell.
  restoredBoards_ = states_.decideRestored(restoredBoards_, nullptr);
  if (!restoredBoards_.empty()) {
    awaitTessard();
  }
  if (stopRequested_.load()) {
    return;
  }
  server_->setOnNameAcquired([this] { lateInitialize(); });
  server_->run();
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
  if (!stopRequested_.load()) {
    startLoop_->run();
  }
  awaitingTessard_ = false;
  tessardWaitOver_.disconnect();
  tessardReadRetry_.disconnect();
}

void Gatewarden::endTessardWait() {
  awaitingTessard_ = false;
  startLoop_->quit();
}

void Gatewarden::onTessardWaitOver() {
  if (!awaitingTessard_) {
    return;
  }
  const std::string rounds = restoredReads_ == 0 ? "it was not on the bus"
                                                 : std::to_string(restoredReads_) + " rounds of reads, none complete";
  states_.dropRestored(restoredBoards_, "tessard was not read within " + std::to_string(settings_.tessardWait_ms) +
                                            " ms (" + rounds + ")");
  restoredBoards_.clear();
  endTessardWait();
}

void Gatewarden::readForRestored() {
  tessardReadRetry_.disconnect();
  // Shared by the answers, which come on the main loop.
  struct Readings {
    std::size_t missing = 1;  // the answers to come, and the end of this function
    std::string tessardFailed;  // why the first connector of tessard was not read; empty: all read
    authorization::ConnectorReadings connectors;
  };
  auto readings = std::make_shared<Readings>();
  const std::uint64_t thisRead = ++restoredReads_;
  // One failed round is told at info with its reason, the rest at debug:
  // a tessard that keeps failing costs one line, not one per round.
  const int failurePriority = failedRounds_ == 0 ? 6 : 7;
  const auto answered = [this, alive = std::weak_ptr<const bool>(alive_), readings, thisRead] {
    if (--readings->missing != 0 || !alive.lock() || !awaitingTessard_ || thisRead != restoredReads_) {
      return;  // more to come, or no longer asked for
    }
    if (!readings->tessardFailed.empty()) {
      onRestoredRoundFailed(readings->tessardFailed);
      return;
    }
    WALLBOX_LOG(6, "Stored authorizations decided on tessard's reading (round %llu of reads)",
                static_cast<unsigned long long>(thisRead));
    restoredBoards_ = states_.decideRestored(restoredBoards_, &readings->connectors);
    endTessardWait();
  };
  for (const ConnectorId& board : restoredBoards_) {
    for (const std::uint32_t connector : topology_.getConnectors(board.powerBoard)) {
      readings->missing += 2;
      const std::pair<std::uint32_t, std::uint32_t> key{board.powerBoard, connector};
      // A round with a connector unread decides nothing: its readings are
      // kept only for a round that is complete.
      pbProxy_->readConnectorWithin(
          board.powerBoard, connector, settings_.peerReadTimeout_ms, 7,
          [readings, key, answered](std::optional<authorization::ConnectorNow> now, const std::string& why) {
            if (now && now->pilotState) {
              auto& reading = readings->connectors[key];
              reading.pilotState = now->pilotState;
              reading.chargerState = now->chargerState;
            } else if (readings->tessardFailed.empty()) {
              readings->tessardFailed =
                  "PB " + std::to_string(key.first) + " connector " + std::to_string(key.second) + ": " + why;
            }
            answered();
          });
      morvendProxy_->readSessionWithin(board.powerBoard, connector, settings_.peerReadTimeout_ms, failurePriority,
                                       [readings, key, answered](std::optional<authorization::SessionReading> session) {
                                         readings->connectors[key].session = session;
                                         answered();
                                       });
    }
  }
  answered();
}

void Gatewarden::onRestoredRoundFailed(const std::string& why) {
  ++failedRounds_;
  const bool owned = !tessardFollower_->owner().empty();
  WALLBOX_LOG(failedRounds_ == 1 ? 6 : 7, "tessard not read for the stored authorizations (round %llu of reads): %s - %s",
              static_cast<unsigned long long>(restoredReads_), why.c_str(),
              owned ? "read again shortly" : "read again when it has an owner");
  if (!owned) {
    return;
  }
  tessardReadRetry_ = Glib::signal_timeout().connect(
      [this] {
        readForRestored();
        return false;
      },
      static_cast<unsigned>(std::max(0, settings_.tessardReadRetry_ms)));
}

void Gatewarden::onSignal(int signalNumber) {
  WALLBOX_LOG(6, "Received OS signal #: %d", signalNumber);
  stopServer();
}

void Gatewarden::setAutoStop(std::uint32_t runs) { autoStopCountdown_.store(runs); }

std::size_t Gatewarden::subscriptionCount() const {
  return ocppProxy_->subscriptionCount() + pbProxy_->subscriptionCount() + morvendProxy_->subscriptionCount();
}

void Gatewarden::lateInitialize() {
  if (lateInitialized_) {
    WALLBOX_LOG(6, "DBus name acquired again - peers are followed already");
    return;
  }
  lateInitialized_ = true;
  // Followed before its status is read (which it is not known until): a
  // change that comes in between is not lost.
  ocppProxy_->subscribe(dbus::makePropertiesChanged(logic_), dbus::OcppProxy::kObjectPath,
                        dbus::kPropertiesInterface);
  framework::dbus::PeerReaderSettings centrald;
  centrald.timeout = std::chrono::milliseconds(std::max(1, settings_.peerReadTimeout_ms));
  centrald.retry = {std::chrono::milliseconds(std::max(1, settings_.peerReadRetry_ms)),
                    std::chrono::milliseconds(std::max(settings_.peerReadRetry_ms, settings_.peerReadRetryLongest_ms))};
  centrald.peer = "centrald";
  centrald_ = std::make_unique<framework::dbus::PeerReader>(
      dbus::OcppProxy::kServiceName,
      std::vector<framework::dbus::PeerSource>{framework::dbus::PeerSource::properties(
          dbus::OcppProxy::kObjectPath, dbus::OcppProxy::kInterface, {{"BackendConnectionStatus", "u"}})},
      [this](const framework::dbus::PeerReader::Report& report) { onCentrald(report); }, centrald);
  for (const auto& [board, connectors] : topology_.getPowerBoards()) {
    for (const std::uint32_t connector : connectors) {
      subscribeConnector(ConnectorId(board, connector));
    }
    const ConnectorId id(board);
    if (std::find(restoredBoards_.begin(), restoredBoards_.end(), id) != restoredBoards_.end()) {
      logic_.resumeAuthorization(id);
    } else {
      logic_.applyFreeCharging(id);
    }
  }
  morvendFollower_ = std::make_unique<framework::dbus::NameOwnerFollower>(
      dbus::MorvendProxy::kServiceName, [this](const framework::dbus::NameOwner& owner) { onMorvendOwner(owner); });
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

void Gatewarden::subscribeConnector(const ConnectorId& connector) {
  morvendProxy_->subscribe(dbus::makePropertiesChanged(logic_), connector.toObjectPath(dbus::MorvendProxy::kBasePath),
                           dbus::kPropertiesInterface);
  pbProxy_->subscribe(dbus::makePropertiesChanged(logic_), connector.toObjectPath(dbus::PbProxy::kBasePath),
                      dbus::kPropertiesInterface);
}

void Gatewarden::onCentrald(const framework::dbus::PeerReader::Report& report) {
  using Change = framework::dbus::PeerReader::Change;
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

void Gatewarden::onMorvendOwner(const framework::dbus::NameOwner& owner) {
  logic_.setSessionReporterPresent(!owner.owner.empty());
  if (owner.owner.empty()) {
    if (!owner.initial) {
      WALLBOX_LOG(6, "morvend has left the bus: the session status is read again when it is back");
    }
    return;
  }
  WALLBOX_LOG(6, "morvend %s: reading the session status of every connector",
              owner.initial ? "is on the bus" : "has a new owner");
  logic_.recheckSessions(*morvendProxy_);
}

void Gatewarden::onTessardOwner(const framework::dbus::NameOwner& owner) {
  if (awaitingTessard_) {
    if (!owner.owner.empty()) {
      WALLBOX_LOG(6, "tessard %s: reading the connectors of the stored authorizations",
                  owner.initial ? "is on the bus" : "has an owner");
      readForRestored();
    } else if (owner.initial) {
      WALLBOX_LOG(6, "tessard is not on the bus: the stored authorizations wait for it");
    }
    return;
  }
  if (owner.initial) {
    return;  // read before the name was asked for, or nothing stored: each board's vehicle check reads it
  }
  if (owner.owner.empty()) {
    WALLBOX_LOG(6, "tessard has left the bus: the vehicles are read again when it is back");
    return;
  }
  WALLBOX_LOG(6, "tessard has a new owner: reading the vehicle of every connector");
  logic_.recheckVehicles(*pbProxy_);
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
