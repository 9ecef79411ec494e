#include "Morvend.hpp"

#include "dbus/AuthProxy.hpp"
#include "dbus/AuthSignalHandler.hpp"
#include "dbus/CallWithoutWaiting.hpp"
#include "dbus/IssueDiscovery.hpp"
#include "dbus/MorvendObjectTree.hpp"
#include "dbus/MorvendSignalHandler.hpp"
#include "dbus/Names.hpp"
#include "dbus/PbProxy.hpp"
#include "dbus/PbSignalHandler.hpp"
#include "dbus/State2IssuesBox.hpp"
#include "dbus/State2IssuesExtension.hpp"
#include "dbus/SystemdProxy.hpp"
#include "dbus/UnitWatch.hpp"
#include "framework/ConnectorId.hpp"
#include "framework/ExceptionText.hpp"
#include "framework/Logger.hpp"
#include "framework/dbus/DBusServer.hpp"
#include "framework/dbus/ReceivedSignals.hpp"
#include "framework/dbus/SystemBus.hpp"
#include "fsm/FsmMap.hpp"
#include "issues/IssueTracker.hpp"
#include "state/ServiceMonitor.hpp"

#include <glibmm/main.h>
#include <algorithm>
#include <stdexcept>
#include <thread>
#include <tuple>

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

// What a peer that is absent at the start means until it comes.
const char* absenceMeaning(const std::string& serviceName)
{
    if (serviceName == dbus::PbProxy::serviceName)
        return "one power board with one connector until morvend starts again, the connectors' inputs are read "
               "when it comes";
    return "FreeCharging and the authorisation are read when it comes";
}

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
    authProxy_ = std::make_unique<dbus::AuthProxy>();
    systemdProxy_ = std::make_unique<dbus::SystemdProxy>();
    issueDiscovery_ = std::make_unique<dbus::IssueDiscovery>(&daemonContext_, settings_.peerReadTimeout);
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
    unitWatch_.reset();
    for (auto& [service, retry] : peerRetries_)
        retry.pending.disconnect();
    serviceMonitor_->detach(this);
    // The timers point at the machines, the configuration and the counter:
    // no callback may run once those start to go.
    timerTask_.cancelAndJoin();
    issueDiscovery_.reset();
    systemdProxy_.reset();
    authProxy_.reset();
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

std::string Morvend::ownerAtStart(const std::string& serviceName)
{
    std::string owner;
    try {
        owner = framework::dbus::ownerNow(serviceName, ownerQueryTimeout_ms);
    } catch (const Glib::Error&) {
        // No bus: nothing to read either way.
    }
    if (owner.empty() && absentAtStart_.insert(serviceName).second)
        WALLBOX_LOG(6, "Service '%s' is not on the bus yet - %s", serviceName.c_str(), absenceMeaning(serviceName));
    return owner;
}

std::unique_ptr<framework::ConnectorTopology> Morvend::readTopology()
{
    if (ownerAtStart(dbus::PbProxy::serviceName).empty())
        return std::make_unique<framework::ConnectorTopology>(framework::ConnectorTopology::PowerBoards{{1, {1}}});
    // Before any main loop runs; a tessard that does not answer costs the
    // start no more than the bound.
    return framework::ConnectorTopology::createWithin(settings_.startReadBound);
}

void Morvend::derivePeerState()
{
    // First the owners, then the subscriptions, then the reads: a peer that
    // comes, or a change that it signals, after its read is seen.
    followServiceOwners();
    for (const auto& [board, connectors] : topology_->getPowerBoards()) {
        for (std::uint32_t connector : connectors)
            subscribeConnector(board, connector);
        subscribeBoard(board);
    }
    subscribeSignals();
    for (const auto& [board, connectors] : topology_->getPowerBoards()) {
        for (std::uint32_t connector : connectors)
            boundStoredSessionWait(framework::ConnectorId(board, connector));
    }
    // Held by every first read until it is answered (or has failed).
    const auto firstReads = std::make_shared<StartReads>(startLoop_);
    startReads_ = firstReads;
    for (const char* peer : {dbus::PbProxy::serviceName, dbus::AuthProxy::serviceName}) {
        const std::string owner = ownerAtStart(peer);
        inputsReadFrom_[peer] = owner;
        // Until the follower reports (on the main loop), what the bus said now.
        lastOwners_[peer] = owner;
        // One that is not on the bus is read when it comes.
        if (!owner.empty())
            readPeerInputs(peer, owner, "at the start", firstReads);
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
    if (startReads_.expired() || stopRequested_)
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

void Morvend::subscribeConnector(std::uint32_t board, std::uint32_t connector)
{
    pbProxy_->subscribe(dbus::makeReceivingSignal<framework::dbus::PropertiesChanged>(&daemonContext_),
                        framework::ConnectorId(board, connector).toObjectPath(dbus::PbProxy::managerPath),
                        dbus::names::properties);
}

void Morvend::subscribeBoard(std::uint32_t board)
{
    authProxy_->subscribe(dbus::makeReceivingSignal<framework::dbus::PropertiesChanged>(&daemonContext_),
                          framework::ConnectorId(board).toObjectPath(dbus::AuthProxy::rootPath), dbus::names::properties);
}

void Morvend::subscribeSignals()
{
    pbProxy_->subscribe(dbus::makeReceivingSignal<framework::dbus::UpdateChargerLockedByError>(&daemonContext_),
                        "/com/kovanta/charging", "com.kovanta.tessard.EvseStateObserver");
    authProxy_->subscribe(dbus::makeReceivingSignal<framework::dbus::ConfigurationChanged>(&daemonContext_),
                          dbus::AuthProxy::rootPath, dbus::names::config1);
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

std::string Morvend::currentOwner(const std::string& serviceName) const
{
    const auto known = lastOwners_.find(serviceName);
    return known != lastOwners_.end() ? known->second : std::string();
}

void Morvend::onServiceOwner(const framework::dbus::NameOwner& report)
{
    const std::string& serviceName = report.name;
    lastOwners_[serviceName] = report.owner;
    if (serviceName == dbus::names::busName)
        return;
    const bool peer = serviceName == dbus::PbProxy::serviceName || serviceName == dbus::AuthProxy::serviceName;
    if (peer && inputsReadFrom_[serviceName] != report.owner)
        onPeerOwner(serviceName, report.owner);
    issueDiscovery_->onOwner(serviceName, report.owner);
}

void Morvend::onPeerOwner(const std::string& serviceName, const std::string& owner)
{
    // The retries were the former owner's, and so were its values.
    PeerRetry& retry = peerRetries_[serviceName];
    retry.pending.disconnect();
    retry.next = std::chrono::milliseconds(0);
    retry.incomplete.clear();
    const bool hadOwner = !inputsReadFrom_[serviceName].empty();
    inputsReadFrom_[serviceName] = owner;
    if (hadOwner)
        forgetPeerInputs(serviceName);
    if (owner.empty()) {
        WALLBOX_LOG(6, "Service '%s' has left the bus - the connectors' inputs it published are unknown until it "
                       "comes again",
                    serviceName.c_str());
        return;
    }
    WALLBOX_LOG(6, "Service '%s' has a new owner %s - reading the connectors' inputs again", serviceName.c_str(),
                owner.c_str());
    readPeerInputs(serviceName, owner, "has a new owner");
}

void Morvend::forgetPeerInputs(const std::string& serviceName)
{
    for (const auto& [board, connectors] : topology_->getPowerBoards()) {
        for (std::uint32_t connector : connectors) {
            fsm::Event unknown(framework::ConnectorId(board, connector));
            if (serviceName == dbus::PbProxy::serviceName)
                unknown.forgetTessard();
            else
                unknown.forgetGatewarden();
            fsmMap_->get(unknown.connector).postEvent(unknown);
        }
    }
}

void Morvend::readPeerInputs(const std::string& serviceName, const std::string& owner, const char* why,
                             const std::shared_ptr<StartReads>& firstReads)
{
    WALLBOX_LOG(7, "Reading the connectors' inputs of %s (%s): %s", serviceName.c_str(), owner.c_str(), why);
    const auto properties = [](const char* interfaceName) {
        return Glib::VariantContainerBase::create_tuple(Glib::Variant<Glib::ustring>::create(interfaceName));
    };
    const auto& boards = topology_->getPowerBoards();
    if (serviceName == dbus::PbProxy::serviceName) {
        for (const auto& [board, connectors] : boards) {
            for (std::uint32_t connector : connectors)
                askPeer({serviceName, owner,
                         framework::ConnectorId(board, connector).toObjectPath(dbus::PbProxy::managerPath),
                         dbus::PbProxy::connectorInterface},
                        dbus::names::properties, "GetAll", properties(dbus::PbProxy::connectorInterface),
                        {"AvailabilityState", "ChargerState", "PilotState", "CurrentLimit"}, firstReads);
        }
        return;
    }
    askPeer({serviceName, owner, dbus::AuthProxy::rootPath, dbus::names::config1}, dbus::names::config1,
            "GetConfiguration",
            Glib::VariantContainerBase::create_tuple(Glib::Variant<std::vector<Glib::ustring>>::create({"FreeCharging"})),
            {"FreeCharging"}, firstReads);
    for (const auto& board : boards)
        askPeer({serviceName, owner, framework::ConnectorId(board.first).toObjectPath(dbus::AuthProxy::rootPath),
                 dbus::AuthProxy::stateInterface},
                dbus::names::properties, "GetAll", properties(dbus::AuthProxy::stateInterface), {"ChargingAuthStatus"},
                firstReads);
}

namespace {

// Why `inputs` are not all read in `values` (the first one that is not);
// empty when they are. tessard's PilotState below 0 says that it has no
// reading of the board: not read either.
std::string unreadInput(const framework::dbus::SignalHandler::Dictionary& values,
                        const std::vector<std::string>& inputs)
{
    for (const std::string& input : inputs) {
        const auto value = values.find(input);
        if (value == values.end())
            return input + ": not in the answer";
        if (input == "PilotState" && value->second.is_of_type(Glib::Variant<gint32>::variant_type()) &&
            Glib::VariantBase::cast_dynamic<Glib::Variant<gint32>>(value->second).get() < 0)
            return input + ": no reading of the board yet";
    }
    return {};
}

}  // namespace

void Morvend::askPeer(const PeerSource& source, const char* callInterface, const char* method,
                      const Glib::VariantContainerBase& parameters, std::vector<std::string> inputs,
                      const std::shared_ptr<StartReads>& firstReads)
{
    // An answer (or failure) for an owner that has gone meanwhile is
    // dropped: the next owner's answers follow. The first reads are held
    // until the call is done, one way or the other.
    callWithoutWaiting(
        source.serviceName, source.owner, source.objectPath, callInterface, method, parameters, "(a{sv})",
        "the inputs of " + source.serviceName + " @ OBJ: " + source.objectPath + " IF: " + source.interfaceName,
        [this, source, inputs = std::move(inputs), firstReads](const Glib::VariantContainerBase& reply) {
            Glib::Variant<std::map<Glib::ustring, Glib::VariantBase>> values;
            reply.get_child(values, 0);
            const auto dictionary = values.get();
            takePeerInputs(source.objectPath, source.interfaceName, dictionary);
            const std::string unread = unreadInput(dictionary, inputs);
            if (!unread.empty())
                WALLBOX_LOG(3, "Failed to read %s of %s @ OBJ: %s IF: %s", unread.c_str(), source.serviceName.c_str(),
                            source.objectPath.c_str(), source.interfaceName.c_str());
            onPeerSourceRead(source, unread.empty());
        },
        [this, source, firstReads] { onPeerSourceRead(source, false); });
}

void Morvend::onPeerSourceRead(const PeerSource& source, bool complete)
{
    PeerRetry& retry = peerRetries_[source.serviceName];
    const std::string key = source.objectPath + " " + source.interfaceName;
    if (!complete) {
        retry.incomplete.insert(key);
        readPeerAgainLater(source.serviceName);
        return;
    }
    // Every source read completely: a later failure waits the first
    // back-off again.
    retry.incomplete.erase(key);
    if (retry.incomplete.empty())
        retry.next = std::chrono::milliseconds(0);
}

void Morvend::readPeerAgainLater(const std::string& serviceName)
{
    PeerRetry& retry = peerRetries_[serviceName];
    if (retry.pending.connected())
        return;
    const std::string owner = inputsReadFrom_[serviceName];
    if (owner.empty())
        return;  // its next owner is read when it comes
    retry.next = retry.next.count() == 0 ? settings_.peerReadRetryFirst
                                          : std::min(retry.next * 2, settings_.peerReadRetryLongest);
    const auto delay = settings_.scaled(retry.next);
    WALLBOX_LOG(6, "Not every input of the connectors was read from %s - asking again in %lld ms", serviceName.c_str(),
                static_cast<long long>(delay.count()));
    retry.pending = Glib::signal_timeout().connect(
        [this, serviceName, owner] {
            // Done with this retry: a failure of the read asks for the next.
            peerRetries_[serviceName].pending = sigc::connection();
            // A GLib callback: nothing may leave it (glibmm would abort).
            try {
                if (currentOwner(serviceName) == owner)
                    readPeerInputs(serviceName, owner, "asked again");
            } catch (...) {
                WALLBOX_LOG(3, "Reading the inputs of %s again failed: %s", serviceName.c_str(),
                            framework::currentExceptionText().c_str());
            }
            return false;
        },
        static_cast<unsigned int>(delay.count()));
}

void Morvend::callWithoutWaiting(const std::string& serviceName, const std::optional<std::string>& owner,
                                 const std::string& objectPath, const char* interfaceName, const char* method,
                                 const Glib::VariantContainerBase& parameters, const std::string& replyType,
                                 const std::string& subject,
                                 std::function<void(const Glib::VariantContainerBase&)> take,
                                 std::function<void()> failed)
{
    // What comes for an owner that has gone meanwhile is dropped.
    const auto current = [this, serviceName, owner] { return !owner || currentOwner(serviceName) == *owner; };
    dbus::callWithoutWaiting(
        {serviceName, objectPath, interfaceName, method, parameters, replyType, settings_.peerReadTimeout}, alive_,
        [current, take = std::move(take)](const Glib::VariantContainerBase& reply) {
            if (current())
                take(reply);
        },
        [current, subject, failed = std::move(failed)](const std::string& why) {
            if (!current())
                return;
            WALLBOX_LOG(3, "Failed to read %s: %s", subject.c_str(), why.c_str());
            if (failed)
                failed();
        });
}

void Morvend::takePeerInputs(const std::string& objectPath, const std::string& interfaceName,
                             const framework::dbus::SignalHandler::Dictionary& values)
{
    // One event per answer and connector, cycled once, as present values:
    // the rules may take up a session that began while one of the two was
    // away. The inputs that the answer lacks keep their last values.
    const auto read = dbus::MorvendSignalHandler::Values::Read;
    dbus::PbSignalHandler tessard(&daemonContext_, read);
    dbus::AuthSignalHandler gatewarden(&daemonContext_, read);
    for (framework::dbus::SignalHandler* handler : {static_cast<framework::dbus::SignalHandler*>(&tessard),
                                                    static_cast<framework::dbus::SignalHandler*>(&gatewarden)}) {
        try {
            if (interfaceName == dbus::names::config1)
                handler->onConfigurationChanged(objectPath, interfaceName, values);
            else
                handler->onPropertiesChanged(objectPath, interfaceName, values);
        } catch (...) {
            WALLBOX_LOG(3, "Failed to take the inputs @ OBJ: %s IF: %s: %s", objectPath.c_str(),
                        interfaceName.c_str(), framework::currentExceptionText().c_str());
        }
    }
}

}  // namespace morvend
