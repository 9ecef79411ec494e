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
      boardContext_{topology_, configuration_, timerTask_, *pbProxy_, *emitter_, &store_, settings_.wallClock},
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
  centraldFollower_.reset();
  morvendFollower_.reset();
  // Subscriptions end before the logic their handlers call into.
  ocppProxy_.reset();
  pbProxy_.reset();
  morvendProxy_.reset();
  server_.reset();
}

void Gatewarden::run() {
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
  backendStatus_.setConnectionStatus(ocppProxy_->getBackendConnectionStatus());
  ocppProxy_->subscribe(dbus::makePropertiesChanged(logic_), dbus::OcppProxy::kObjectPath,
                        dbus::kPropertiesInterface);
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
  centraldFollower_ = std::make_unique<framework::dbus::NameOwnerFollower>(
      dbus::OcppProxy::kServiceName, [this](const framework::dbus::NameOwner& owner) { onCentraldOwner(owner); });
  morvendFollower_ = std::make_unique<framework::dbus::NameOwnerFollower>(
      dbus::MorvendProxy::kServiceName, [this](const framework::dbus::NameOwner& owner) { onMorvendOwner(owner); });
  housekeepingTimer_ = timerTask_.makeTimer([this] { housekeeping(); }, periodMs(settings_.housekeepingPeriod));
  timerTask_.startPeriodicTimer(housekeepingTimer_);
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
    return;  // read when the name was acquired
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
  // A write of the authorisations that failed is tried again.
  store_.flush();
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
