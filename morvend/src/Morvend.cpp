#include "Morvend.hpp"

#include "dbus/IssueDiscovery.hpp"
#include "dbus/MorvendObjectTree.hpp"
#include "dbus/MorvendSignalHandler.hpp"
#include "dbus/Names.hpp"
#include "dbus/PbProxy.hpp"
#include "dbus/PeerInputs.hpp"
#include "dbus/State2IssuesBox.hpp"
#include "dbus/State2IssuesExtension.hpp"
#include "dbus/SystemdProxy.hpp"
#include "dbus/UnitWatch.hpp"
#include "framework/ConnectorId.hpp"
#include "framework/Logger.hpp"
#include "framework/dbus/DBusServer.hpp"
#include "framework/dbus/ReceivedSignals.hpp"
#include "fsm/FsmMap.hpp"
#include "issues/IssueTracker.hpp"
#include "state/ServiceMonitor.hpp"

#include <glibmm/main.h>
#include <sigc++/connection.h>
#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <utility>

namespace morvend {

namespace {

// The timer thread's pause between passes, divided by the scale, and the
// ticks that each pass counts: a pass stands for several ticks where one
// tick would last less than a millisecond, so that a sped-up clock does
// not wake the thread thousands of times a second.
int ticksPerPass(const MorvendSettings& settings)
{
    return std::max(1, static_cast<int>(settings.timeScale / 10));
}

framework::TimerTask::Pause timerPause(const MorvendSettings& settings)
{
    if (settings.timeScale <= 1)
        return {};
    const auto pause = std::chrono::microseconds(framework::TimerTask::tick_ms * 1000 * ticksPerPass(settings) /
                                                 settings.timeScale);
    return [pause] { std::this_thread::sleep_for(pause); };
}

// The bus daemon answers at once; the bound only keeps a start from hanging
// on a bus that does not.
constexpr int ownerQueryTimeout_ms = 5000;

}  // namespace

Morvend::Morvend(MorvendSettings settings)
    : settings_(std::move(settings)), configuration_(configuration::morvend1FilePath()),
      timerTask_(timerPause(settings_), ticksPerPass(settings_)), issueCatalog_(settings_.issueCatalogPath),
      sessions_(sessionsFilePath(), &timerTask_)
{
    topology_ = readTopology();
    coreContext_.topology = topology_.get();
    coreContext_.configuration = &configuration_;
    coreContext_.timerTask = &timerTask_;
    coreContext_.issueCatalog = &issueCatalog_;
    coreContext_.emitter = &emitter_;
    coreContext_.sessions = &sessions_;

    fsmMap_ = std::make_unique<fsm::FsmMap>(coreContext_);
    issueTracker_ = std::make_unique<issues::IssueTracker>(&coreContext_);
    serviceMonitor_ = std::make_unique<state::ServiceMonitor>(&emitter_);

    daemonContext_.topology = topology_.get();
    daemonContext_.configuration = &configuration_;
    daemonContext_.timerTask = &timerTask_;
    daemonContext_.stateMachines = fsmMap_.get();
    daemonContext_.issueTracker = issueTracker_.get();
    daemonContext_.issueCatalog = &issueCatalog_;
    daemonContext_.serviceMonitor = serviceMonitor_.get();

    dbus::IssueInterfaces issueInterfaces;
    issueInterfaces.box = std::make_unique<dbus::State2IssuesBox>(&daemonContext_);
    issueInterfaces.extension = std::make_unique<dbus::State2IssuesExtension>(&daemonContext_);
    dbusServer_ = std::make_unique<framework::dbus::DBusServer>(dbus::morvendServerSettings(),
                                                     dbus::buildObjectTree(&daemonContext_, std::move(issueInterfaces)));

    pbProxy_ = std::make_unique<dbus::PbProxy>();
    systemdProxy_ = std::make_unique<dbus::SystemdProxy>();
    const framework::Backoff::Settings peerRetry{settings_.scaled(settings_.peerReadRetryFirst),
                                                 settings_.scaled(settings_.peerReadRetryLongest)};
    issueDiscovery_ = std::make_unique<dbus::IssueDiscovery>(&daemonContext_, settings_.peerReadTimeout, peerRetry);
    peerInputs_ = std::make_unique<dbus::PeerInputs>(
        &daemonContext_, dbus::PeerInputs::Settings{settings_.peerReadTimeout, peerRetry});
    unitWatch_ = std::make_unique<dbus::UnitWatch>(&daemonContext_, *systemdProxy_,
                                                   settings_.scaled(settings_.unitRetryPeriod),
                                                   settings_.peerReadTimeout);

    sessions_.stampStillRunning(settings_.stillRunningPeriod);
    timerTask_.start();
    serviceMonitor_->attach(this);
}

Morvend::~Morvend()
{
    owners_.reset();
    peerInputs_.reset();
    unitWatch_.reset();
    serviceMonitor_->detach(this);
    // The timers point at the machines, the configuration and the counter:
    // no callback may run once those start to go.
    timerTask_.cancelAndJoin();
    issueDiscovery_.reset();
    systemdProxy_.reset();
    pbProxy_.reset();
    dbusServer_.reset();
    serviceMonitor_.reset();
    issueTracker_.reset();
    fsmMap_.reset();
}

void Morvend::run()
{
    dbusServer_->setOnNameAcquired([this] { onNameAcquired(); });
    if (!issueCatalog_.load())
        WALLBOX_LOG(3, "Failed to load Issue Catalog: Interfaces '%s' will not work!", "com.kovanta.State2.Issues");
    try {
        configuration_.load();
    } catch (const std::out_of_range& e) {
        WALLBOX_LOG(3, "Stored configuration '%s' holds a value out of range (%s): keeping the values loaded so far",
                      configuration_.filePath().c_str(), e.what());
    }
    // Before the name is asked for: whoever calls morvend once it owns it
    // (gatewarden reads ChargingSessionStatus then) meets states derived
    // from the peers that answer at once, not the Initial of new machines;
    // a peer that does not answer holds the name no longer than the bound.
    derivePeerState();
    awaitFirstReads();
    if (!stopRequested_)
        dbusServer_->run();
    configuration_.save();
    // A reboot that follows ends a running transaction at this time.
    sessions_.noteStillRunning();
}

void Morvend::stop()
{
    stopRequested_ = true;
    startLoop_->quit();
    dbusServer_->stop();
}

void Morvend::onNameAcquired()
{
    // GDBus reports every acquisition; a second round would subscribe
    // everything twice and hand every signal to the machines twice.
    if (nameAcquired_) {
        WALLBOX_LOG(6, "DBus name %s acquired again - peers are followed already", dbus::names::busName);
        return;
    }
    nameAcquired_ = true;
    unitWatch_->start();
}

std::unique_ptr<framework::ConnectorTopology> Morvend::readTopology()
{
    std::string owner;
    try {
        owner = framework::dbus::ownerNow(dbus::PbProxy::serviceName, ownerQueryTimeout_ms);
    } catch (const Glib::Error&) {
        // No bus: nothing to read either way.
    }
    if (owner.empty())
        return std::make_unique<framework::ConnectorTopology>(framework::ConnectorTopology::PowerBoards{{1, {1}}});
    // Before any main loop runs; a tessard that does not answer costs the
    // start no more than the bound.
    return framework::ConnectorTopology::createWithin(settings_.startReadBound);
}

void Morvend::derivePeerState()
{
    // First the owners, then the subscriptions, then the reads (the readers
    // subscribe to the changes of what they read before they read it): a
    // peer that comes, or a change that it signals, after its read is seen.
    followServiceOwners();
    subscribeSignals();
    for (const auto& [board, connectors] : topology_->getPowerBoards()) {
        for (std::uint32_t connector : connectors)
            boundStoredSessionWait(framework::ConnectorId(board, connector));
    }
    try {
        peerInputs_->start([loop = startLoop_] { loop->quit(); });
    } catch (const Glib::Error& e) {
        WALLBOX_LOG(3, "Failed to read the peers: %s", e.what().c_str());
    }
}

void Morvend::awaitFirstReads()
{
    waitForFirstReads();
    // What was not read by now is not waited for to leave Initial.
    for (const auto& [board, connectors] : topology_->getPowerBoards()) {
        for (std::uint32_t connector : connectors) {
            fsm::Event done(framework::ConnectorId(board, connector));
            done.FirstReadsDone = true;
            fsmMap_->get(done.connector).postEvent(done);
        }
    }
}

void Morvend::waitForFirstReads()
{
    if (peerInputs_->firstReadsDone() || stopRequested_)
        return;
    const auto bound = settings_.startReadBound;
    sigc::connection timeout = Glib::signal_timeout().connect(
        [this, bound] {
            WALLBOX_LOG(6, "Not every peer answered within %lld ms - owning the bus name, the rest is read when it "
                           "answers",
                        static_cast<long long>(bound.count()));
            startLoop_->quit();
            return false;
        },
        static_cast<unsigned int>(bound.count()));
    startLoop_->run();
    timeout.disconnect();
}

void Morvend::boundStoredSessionWait(const framework::ConnectorId& connector)
{
    fsm::FsmHandle handle = fsmMap_->get(connector);
    if (!handle.isHeld())
        return;
    WALLBOX_LOG(6, "PB %u connector %u: the stored session is decided once tessard's and gatewarden's values are "
                   "known, without gatewarden's after %lld ms",
                connector.powerBoard, connector.connector,
                static_cast<long long>(settings_.storedSessionWait.count()));
    auto timer = std::make_shared<framework::Timer>(
        [handle, connector]() mutable {
            fsm::Event over(connector);
            over.StoredSessionWaitOver = true;
            handle.postEvent(over);
        },
        static_cast<int>(settings_.storedSessionWait.count()));
    storedSessionWaits_[connector] = timer;
    timerTask_.startTimer(timer);
}

void Morvend::subscribeSignals()
{
    pbProxy_->subscribe(dbus::makeReceivingSignal<framework::dbus::UpdateChargerLockedByError>(&daemonContext_),
                        "/com/kovanta/charging", "com.kovanta.tessard.EvseStateObserver");
}

void Morvend::update(framework::Subject* subject)
{
    if (issueDiscovery_->started() || subject != serviceMonitor_.get())
        return;
    WALLBOX_LOG(6, "All monitored service are Active - initializing issue tracking ...");
    followServiceOwners();  // nothing when followed since run() began
    std::map<std::string, std::string> services = lastOwners_;
    services.erase(dbus::names::busName);
    issueDiscovery_->start(services);
}

void Morvend::followServiceOwners()
{
    if (owners_)
        return;
    try {
        owners_ = framework::dbus::NameOwnerFollower::forNamespace(
            "com.kovanta", [this](const framework::dbus::NameOwner& report) { onServiceOwner(report); });
    } catch (const Glib::Error& e) {
        WALLBOX_LOG(3, "Failed to follow the services that appear later: %s", e.what().c_str());
    }
}

void Morvend::onServiceOwner(const framework::dbus::NameOwner& report)
{
    lastOwners_[report.name] = report.owner;
    if (report.name != dbus::names::busName)
        issueDiscovery_->onOwner(report.name, report.owner);
}

}  // namespace morvend
