#include "gatewarden/src/Gatewarden.hpp"

#include <algorithm>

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

// tessard's and morvend's values of a connector, read with a bound before
// the bus name is owned.
class StartReadings : public authorization::PeerSnapshot {
public:
  StartReadings(dbus::PbProxy& tessard, dbus::MorvendProxy& morvend, int timeout_ms)
      : tessard_(tessard), morvend_(morvend), timeout_ms_(timeout_ms) {}

  authorization::ConnectorNow readConnector(std::uint32_t powerBoard, std::uint32_t connector) override {
    authorization::ConnectorNow now;
    tessard_.readConnectorNow(powerBoard, connector, timeout_ms_, now);
    now.session = morvend_.readSessionNow(powerBoard, connector, timeout_ms_);
    return now;
  }

private:
  dbus::PbProxy& tessard_;
  dbus::MorvendProxy& morvend_;
  const int timeout_ms_;
};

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
      restoredBoards_(states_.restore(store_.load())) {
  timerTask_.start();
}

Gatewarden::~Gatewarden() {
  // The connection time-outs and the housekeeping call back into the board
  // states, the list, the cache and the configuration: the timer thread
  // ends before any of them goes.
  timerTask_.cancel();
  timerTask_.join();
  server_->stop();
  storeRetry_.disconnect();
  centraldFollower_.reset();
  morvendFollower_.reset();
  // Subscriptions end before the logic their handlers call into.
  ocppProxy_.reset();
  pbProxy_.reset();
  morvendProxy_.reset();
  server_.reset();
}

void Gatewarden::run() {
  // Before the name is owned, so that nobody (tessard, morvend) reads an
  // authorisation whose session ended while gatewarden was away.
  if (!restoredBoards_.empty()) {
    StartReadings peers(*pbProxy_, *morvendProxy_, settings_.peerReadTimeout_ms);
    restoredBoards_ = states_.dropEndedSessions(restoredBoards_, peers, configuration_.getFreeCharging());
  }
  server_->setOnNameAcquired([this] { lateInitialize(); });
  server_->run();
}

void Gatewarden::stop() {
  timerTask_.cancel();
  stopServer();
}

void Gatewarden::stopServer() { server_->stop(); }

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
  // Followed before its status is read: a new owner that comes in between
  // is reported, and read again.
  ocppProxy_->subscribe(dbus::makePropertiesChanged(logic_), dbus::OcppProxy::kObjectPath,
                        dbus::kPropertiesInterface);
  centraldFollower_ = std::make_unique<framework::dbus::NameOwnerFollower>(
      dbus::OcppProxy::kServiceName, [this](const framework::dbus::NameOwner& owner) { onCentraldOwner(owner); });
  backendStatus_.setConnectionStatus(ocppProxy_->getBackendConnectionStatus());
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

void Gatewarden::onCentraldOwner(const framework::dbus::NameOwner& owner) {
  if (owner.initial) {
    return;  // read right after the follower was made
  }
  if (owner.owner.empty()) {
    WALLBOX_LOG(6, "centrald has left the bus: the back end counts as offline");
    logic_.onBackendConnectionStatus(1);
    return;
  }
  WALLBOX_LOG(6, "centrald has a new owner: reading BackendConnectionStatus again");
  ocppProxy_->readBackendConnectionStatus([this, alive = std::weak_ptr<const bool>(alive_)](std::uint32_t status) {
    if (alive.lock()) {
      WALLBOX_LOG(6, "Back end %s (BackendConnectionStatus %u)", status == 0 ? "online" : "offline", status);
      logic_.onBackendConnectionStatus(status);
    }
  });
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
