#include "dbus/Listener.hpp"

#include "dbus/ExceptionText.hpp"
#include "dbus/PeerProxy.hpp"
#include "dbus/VariantText.hpp"

#include "framework/Logger.hpp"
#include "framework/dbus/NameOwnerFollower.hpp"
#include "framework/dbus/PeerReader.hpp"

#include <glibmm/error.h>

#include <algorithm>
#include <string>
#include <utility>

namespace dbus {

namespace {

const Glib::ustring gatewardenName = "com.kovanta.gatewarden";
const std::string gatewarden2BoardsPath = "/com/kovanta/Gatewarden2/PowerBoards/";
const Glib::ustring authorizationState2Interface = "com.kovanta.Authorization2.State";

const Glib::ustring morvendName = "com.kovanta.morvend";
const std::string morvendPath = "/com/kovanta/Morvend1";
const Glib::ustring boxInterface = "com.kovanta.State2.Box";
const Glib::ustring chargingInterface = "com.kovanta.State2.Charging";

const Glib::ustring tarnwickName = "com.kovanta.tarnwick";
const Glib::ustring tarnwickPath = "/com/kovanta/tarnwick";
const Glib::ustring tarnwickInterface = "com.kovanta.tarnwick.SwUpdateApi";

using Flag = Kovanta_ChargePlatform::ComBoardStatus;

std::string gatewarden2BoardPath(std::size_t board)
{
    return gatewarden2BoardsPath + std::to_string(board + 1);
}

std::string morvendConnectorPath(std::size_t board, std::size_t connector)
{
    return morvendPath + "/PowerBoards/" + std::to_string(board + 1) + "/Connectors/" + std::to_string(connector + 1);
}

template <typename T>
T valueOf(const Glib::VariantBase& value)
{
    return Glib::VariantBase::cast_dynamic<Glib::Variant<T>>(value).get();
}

using Board = Charging::Charging_PowerBoardServices;
using Connector = PowerBoardManager::ConnectorStatus;

// Passes an unsigned status of a peer to `operation` of `target`. A failure
// of the core is logged and goes no further.
template <typename Target>
void applyStatus(const char* name, std::uint32_t status, Target* target, void (Target::*operation)(std::uint32_t))
{
    try {
        if (!target)
            throw std::logic_error(std::string("no target for ") + name);
        (target->*operation)(status);
    } catch (...) {
        WALLBOX_LOG(LOG_ERR, "Failed to apply %s %d: %s", name, static_cast<int>(status),
                     currentExceptionText().c_str());
    }
}

// Adds or removes one com-board flag of `target`; a failure is logged.
void applyComBoardFlag(PowerBoardManager::ComBoardStatus* target, bool raise, Flag flag)
{
    try {
        if (!target)
            throw std::logic_error("no com-board status in the dependencies");
        if (raise)
            target->addComBoardStatus(flag);
        else
            target->removeComBoardStatus(flag);
    } catch (...) {
        WALLBOX_LOG(LOG_ERR, "Failed to %s com-board status %d: %s", raise ? "add" : "remove",
                     static_cast<int>(flag), currentExceptionText().c_str());
    }
}

}  // namespace

Listener::Listener(const Dependencies& dependencies, Deliver deliver, std::chrono::milliseconds authorisationWait,
                   framework::dbus::PeerReaderSettings reads)
    : dependencies_(dependencies),
      deliver_(std::move(deliver)),
      authorisationWait_(authorisationWait),
      // GIO's shared connection: the subscriptions, the readers' calls and
      // the name followers share it, so a new owner is reported after the
      // signals its predecessor sent, and an answer after the signals its
      // owner sent before it.
      connection_(Gio::DBus::Connection::get_sync(Gio::DBus::BUS_TYPE_SYSTEM))
{
    subscribeTarnwick();
    // Disconnected by the destructor, on this thread.
    auto timeout = Glib::TimeoutSource::create(
        static_cast<unsigned>(std::max<std::chrono::milliseconds::rep>(authorisationWait_.count(), 0)));
    authorisationTimer_ = timeout->connect([this] { return onAuthorisationWaitOver(); });
    timeout->attach(Glib::MainContext::get_thread_default());

    using framework::dbus::PeerSource;
    const auto& boards = dependencies_.chargingServicesPerBoard;
    authorisationRead_.assign(boards.size(), false);
    gatewarden_.name = "gatewarden";
    authorisationOfOwner_.assign(boards.size(), std::nullopt);
    pendingAuthorisation_.assign(boards.size(), std::nullopt);
    authorisationHeld_.assign(boards.size(), false);
    lastAuthorisation_.assign(boards.size(), std::nullopt);
    std::vector<PeerSource> gatewardenSources;
    for (std::size_t board = 0; board < boards.size(); ++board) {
        // One read gives all three, so they are one consistent snapshot.
        const std::string path = gatewarden2BoardPath(board);
        WALLBOX_LOG(LOG_INFO, "setup listener: %s PropertiesChanged ...", path.c_str());
        gatewardenSources.push_back(PeerSource::properties(
            path, authorizationState2Interface,
            {{"ChargingAuthStatus", "u"}, {"AuthorizedSession", "s"}, {"AuthorizedTag", "(sua{sv})"}}));
        gatewarden_.sources.push_back({Kind::Authorisation, board, 0, "gatewarden " + path});
    }
    startReader(gatewarden_, gatewardenName.raw(), std::move(gatewardenSources), reads);

    morvend_.name = "morvend";
    std::vector<PeerSource> morvendSources;
    const auto& connectors = dependencies_.connectorStatus;
    for (std::size_t board = 0; board < connectors.size(); ++board) {
        for (std::size_t connector = 0; connector < connectors[board].size(); ++connector) {
            const std::string path = morvendConnectorPath(board, connector);
            WALLBOX_LOG(LOG_INFO, "setup listener: %s PropertiesChanged ...", path.c_str());
            // One read gives both, so the pair is one consistent snapshot.
            morvendSources.push_back(PeerSource::properties(path, chargingInterface.raw(),
                                                            {{"ChargingSessionStatus", "u"}, {"Status", "u"}}));
            morvend_.sources.push_back({Kind::ChargingState, board, connector, "morvend " + path});
        }
    }
    WALLBOX_LOG(LOG_INFO, "setup listener: /com/kovanta/Morvend1 PropertiesChanged ...");
    morvendSources.push_back(PeerSource::properties(morvendPath, boxInterface.raw(), {{"SystemReady", "b"}}));
    morvend_.sources.push_back({Kind::SystemReady, 0, 0, "morvend " + morvendPath});
    startReader(morvend_, morvendName.raw(), std::move(morvendSources), reads);

    tarnwickFollower_ = std::make_unique<framework::dbus::NameOwnerFollower>(
        tarnwickName.raw(),
        guard_.wrap([this](const framework::dbus::NameOwner& owner) { onTarnwickOwner(owner); }), connection_);
}

Listener::~Listener()
{
    tarnwickFollower_.reset();
    authorisationTimer_.disconnect();
    authorisationDelivery_.disconnect();
    guard_.close();
    for (std::size_t board = 0; board < authorisationHeld_.size(); ++board)
        releaseBoard(board);
    for (Peer* peer : {&gatewarden_, &morvend_})
        peer->reader.reset();
    tarnwickProxy_.reset();
}

const std::vector<Glib::ustring>& Listener::peerNames()
{
    static const std::vector<Glib::ustring> names = {gatewardenName, morvendName, tarnwickName};
    return names;
}

bool Listener::settled() const
{
    const auto idle = [](const Peer& peer) {
        const auto counts = peer.reader->counts();
        return peer.initialReport && counts.reads == counts.answers + counts.failures;
    };
    return idle(gatewarden_) && idle(morvend_) && tarnwickReported_;
}

std::optional<std::uint32_t> Listener::authorisationStatus(std::size_t board) const
{
    if (board >= lastAuthorisation_.size() || !lastAuthorisation_[board])
        return std::nullopt;
    return lastAuthorisation_[board]->status;
}

void Listener::setAuthorisationObserver(std::function<void(std::size_t board)> observer)
{
    authorisationObserver_ = std::move(observer);
}

void Listener::startReader(Peer& peer, const std::string& busName, std::vector<framework::dbus::PeerSource> sources,
                           const framework::dbus::PeerReaderSettings& reads)
{
    peer.delivered.assign(sources.size(), {});
    framework::dbus::PeerReaderSettings settings = reads;
    settings.connection = connection_;
    settings.peer = peer.name;
    // The reader hears the present owner's PropertiesChanged itself,
    // subscribed before it reads: nothing signalled after a read is lost.
    settings.followChanges = true;
    peer.reader = std::make_unique<framework::dbus::PeerReader>(
        busName, std::move(sources),
        guard_.wrap([this, &peer](const framework::dbus::PeerReader::Report& report) { onReport(peer, report); }),
        settings);
}

void Listener::onReport(Peer& peer, const framework::dbus::PeerReader::Report& report)
{
    using Change = framework::dbus::PeerReader::Change;
    switch (report.change) {
    case Change::NewOwner:
    case Change::NoOwner: {
        const bool present = report.change == Change::NewOwner;
        if (report.initial)
            peer.initialReport = true;
        // A new owner's values are delivered as they are read, whatever
        // the one before said.
        peer.delivered.assign(peer.sources.size(), {});
        if (&peer == &gatewarden_) {
            authorisationOfOwner_.assign(authorisationOfOwner_.size(), std::nullopt);
            deliverAuthorizerPresence(present);
        }
        if (present) {
            WALLBOX_LOG(LOG_DEBUG, "new owner for service: %s", peer.reader->name().c_str());
            if (!report.initial)
                WALLBOX_LOG(LOG_INFO, "%s has a new owner: reading its values again", peer.name);
        } else if (report.initial) {
            WALLBOX_LOG(LOG_INFO, "%s is not on the bus: its values are read when it comes", peer.name);
        } else {
            // The core keeps what it was told: the departed owner's last
            // values (by name below) stay in force until a new owner is read.
            WALLBOX_LOG(LOG_INFO, "%s has left the bus: its last values stay in force until it is back", peer.name);
            for (std::size_t board = 0; board < lastAuthorisation_.size(); ++board) {
                if (&peer == &gatewarden_ && lastAuthorisation_[board])
                    WALLBOX_LOG(LOG_DEBUG, "gatewarden's last ChargingAuthStatus of power board %d stays in force: %u",
                                static_cast<int>(board + 1), lastAuthorisation_[board]->status);
            }
        }
        return;
    }
    case Change::Read:
        apply(peer, report.source, report.signalled);
        return;
    case Change::Failed:
        return;  // logged by the reader, and asked again; the value stays as it was
    }
}

void Listener::apply(Peer& peer, std::size_t source, bool signalled)
{
    if (source >= peer.sources.size())
        return;
    auto& delivered = peer.delivered[source];
    // The value of `item` when it differs from the one delivered; empty otherwise.
    const auto changed = [&](const char* item) {
        const std::optional<Glib::VariantBase> value = peer.reader->variant(source, item);
        if (!value)
            return Glib::VariantBase();
        const auto before = delivered.find(item);
        if (before != delivered.end() && before->second.equal(*value))
            return Glib::VariantBase();
        delivered[item] = *value;
        return *value;
    };
    const Source& target = peer.sources[source];
    switch (target.kind) {
    case Kind::Authorisation:
        applyAuthorisation(target.board, source, signalled);
        return;
    case Kind::SystemReady:
        if (const auto value = changed("SystemReady"); value.gobj())
            applySystemReady(value);
        return;
    case Kind::ChargingState: {
        // The session status first (changed() is called in this order too).
        const Glib::VariantBase session = changed("ChargingSessionStatus");
        const Glib::VariantBase status = changed("Status");
        deliverChargingState(session, status, dependencies_.connectorStatus[target.board][target.connector]);
        return;
    }
    }
}

void Listener::onTarnwickOwner(const framework::dbus::NameOwner& owner)
{
    if (owner.initial)
        tarnwickReported_ = true;
    if (owner.owner.empty()) {
        if (owner.initial)
            WALLBOX_LOG(LOG_INFO, "tarnwick is not on the bus: its signals are heard when it comes");
        else
            WALLBOX_LOG(LOG_INFO, "tarnwick has left the bus: its last values stay in force until it is back");
        return;
    }
    // Nothing to read: its signals carry all it tells, and the subscription
    // follows the name.
    WALLBOX_LOG(LOG_DEBUG, "new owner for service: %s", owner.name.c_str());
}

void Listener::deliver(std::function<void()> work)
{
    if (deliver_)
        deliver_(std::move(work));
    else
        work();
}

void Listener::followAtOnce(const std::function<void()>& work) { work(); }

void Listener::changeComBoardFlag(bool raise, Flag flag)
{
    deliver([target = dependencies_.comBoardStatus, raise, flag] { applyComBoardFlag(target, raise, flag); });
}

// Checked and logged as it arrives; the core's part is delivered.
template <typename Target>
bool Listener::deliverStatus(const char* name, const Glib::VariantBase& value, Target* target,
                             void (Target::*operation)(std::uint32_t))
{
    if (!hasType(value, "u")) {
        WALLBOX_LOG(LOG_WARNING, "%s of type %s ignored", name, value.get_type_string().c_str());
        return false;
    }
    const auto status = valueOf<guint32>(value);
    WALLBOX_LOG(LOG_INFO, "got: %s: %d", name, static_cast<int>(status));
    deliver([name, status, target, operation] { applyStatus(name, status, target, operation); });
    return true;
}

// A morvend connector's ChargingSessionStatus, then its Status; an empty
// value is left out. The session status goes first: its end carries out a
// scheduled change of availability, which the connector status may depend on.
void Listener::deliverChargingState(const Glib::VariantBase& session, const Glib::VariantBase& status,
                                    Connector* target)
{
    if (session.gobj())
        deliverStatus("chargingSessionsStatus", session, target, &Connector::onChargingSessionStatusChanged);
    if (status.gobj())
        deliverStatus("chargingStatus", status, target, &Connector::onConnectorStatusChanged);
}

// --- gatewarden ---

void Listener::applyAuthorisation(std::size_t board, std::size_t source, bool signalled)
{
    const framework::dbus::PeerReader& reader = *gatewarden_.reader;
    const auto status = reader.value<guint32>(source, "ChargingAuthStatus");
    const auto session = reader.value<Glib::ustring>(source, "AuthorizedSession");
    const auto tagType = authorizedTagType(reader.variant(source, "AuthorizedTag").value_or(Glib::VariantBase()));
    // Not all of this owner's yet: what was delivered before stays in force.
    if (!status || !session || !tagType)
        return;
    const Charging::GatewardenAuthorisation now{*status, session->raw(), *tagType};
    // gatewarden's word again, signalled: the core takes it again (it may
    // have failed to the first time).
    if (authorisationOfOwner_[board] == now && !signalled)
        return;
    authorisationOfOwner_[board] = now;
    lastAuthorisation_[board] = now;
    authorisationRead_[board] = true;
    // Once the loop has taken what came with it: of the values that a hung
    // tessard finds waiting, the core gets the latest, so stale ones do not
    // switch the charger off and on.
    pendingAuthorisation_[board] = now;
    // Meanwhile no poll of the board goes first: what this value changes
    // there is the next exchange once it is handed on.
    if (!authorisationHeld_[board] && dependencies_.chargingServicesPerBoard[board]) {
        dependencies_.chargingServicesPerBoard[board]->holdForAuthorisation();
        authorisationHeld_[board] = true;
    }
    if (std::exchange(authorisationsTaken_, true))
        return;
    auto settled = Glib::TimeoutSource::create(static_cast<unsigned>(coalescing.count()));
    settled->set_priority(Glib::PRIORITY_LOW);
    authorisationDelivery_ = settled->connect([this] {
        roundTrip_.afterCallsReceived(guard_.wrap([this] { deliverAuthorisations(); }));
        return false;
    });
    settled->attach(Glib::MainContext::get_thread_default());
}

void Listener::deliverAuthorisations()
{
    authorisationDelivery_.disconnect();
    authorisationsTaken_ = false;
    for (std::size_t board = 0; board < pendingAuthorisation_.size(); ++board) {
        if (!pendingAuthorisation_[board])
            continue;
        const Charging::GatewardenAuthorisation now = *pendingAuthorisation_[board];
        pendingAuthorisation_[board].reset();
        // The session is an identity, not personal data; the tag itself is not logged.
        WALLBOX_LOG(LOG_INFO,
                    "got: gatewarden's authorisation of power board %d: %u, for vehicle session \"%s\", tag type %u",
                    static_cast<int>(board + 1), now.status, now.session.c_str(), now.tagType);
        // At once: the core only takes it and wakes the charger's follower,
        // and it must not wait behind a command to the board in the ordered
        // lane.
        followAtOnce([target = dependencies_.chargingServicesPerBoard[board], now] {
            try {
                if (!target)
                    throw std::logic_error("no target for gatewarden's authorisation");
                target->onAuthorisation(now);
            } catch (...) {
                WALLBOX_LOG(LOG_ERR, "Failed to apply gatewarden's authorisation %u: %s", now.status,
                            currentExceptionText().c_str());
            }
        });
        // After the core took it: a correction it made holds the board's
        // commands of its own by now.
        releaseBoard(board);
        if (authorisationObserver_)
            authorisationObserver_(board);
    }
}

void Listener::releaseBoard(std::size_t board)
{
    if (!authorisationHeld_[board])
        return;
    authorisationHeld_[board] = false;
    try {
        dependencies_.chargingServicesPerBoard[board]->releaseForAuthorisation();
    } catch (...) {
        WALLBOX_LOG(LOG_ERR, "Failed to let power board %d's commands go on: %s", static_cast<int>(board + 1),
                    currentExceptionText().c_str());
    }
}

void Listener::deliverAuthorizerPresence(bool present)
{
    // After the authorisations that came before it.
    deliverAuthorisations();
    for (Board* target : dependencies_.chargingServicesPerBoard) {
        followAtOnce([target, present] {
            try {
                if (target)
                    target->onAuthorizerPresence(present);
            } catch (...) {
                WALLBOX_LOG(LOG_ERR, "Failed to apply gatewarden's presence: %s", currentExceptionText().c_str());
            }
        });
    }
}

bool Listener::onAuthorisationWaitOver()
{
    const auto& boards = dependencies_.chargingServicesPerBoard;
    WALLBOX_LOG(LOG_DEBUG, "Authorisation wait over");
    deliverAuthorisations();
    for (std::size_t board = 0; board < boards.size(); ++board) {
        if (authorisationRead_[board])
            continue;
        WALLBOX_LOG(LOG_WARNING,
                    "gatewarden's authorisation of power board %d not read within %lld ms: not authorised until it is",
                    static_cast<int>(board + 1), static_cast<long long>(authorisationWait_.count()));
        followAtOnce([target = boards[board]] {
            try {
                if (target)
                    target->onAuthorisationWaitOver();
            } catch (...) {
                WALLBOX_LOG(LOG_ERR, "Failed to apply the end of the authorisation wait: %s",
                            currentExceptionText().c_str());
            }
        });
    }
    return false;  // once
}

// --- morvend ---

void Listener::applySystemReady(const Glib::VariantBase& value)
{
    if (!hasType(value, "b")) {
        WALLBOX_LOG(LOG_WARNING, "systemReady of type %s ignored", value.get_type_string().c_str());
        return;
    }
    const bool ready = valueOf<bool>(value);
    WALLBOX_LOG(LOG_INFO, "got: systemReady: %s", ready ? "true" : "false");
    // Not ready raises nothing: flag 7 is tessard's own, raised on its way out.
    if (!ready)
        return;
    changeComBoardFlag(false, Flag::SystemNotReady);
    changeComBoardFlag(false, Flag::FirmwareUpdateRunning);
}

// --- tarnwick ---

void Listener::subscribeTarnwick()
{
    // tarnwick may have been there before tessard: its signals carry no
    // state that could be read later, so the subscription is there from the
    // start and follows the name to every new owner.
    WALLBOX_LOG(LOG_INFO, "setup listener: /com/kovanta/tarnwick SwUpdateApi.NotifyFirmwareStateChange signal ...");
    tarnwickProxy_ = followPeerSignals(
        tarnwickName, tarnwickPath, tarnwickInterface, guard_, "tarnwick",
        [this](const Glib::ustring& signalName, const Glib::VariantContainerBase& parameters) {
            onFirmwareStateChanged(signalName, parameters);
        });
}

void Listener::onFirmwareStateChanged(const Glib::ustring& signalName, const Glib::VariantContainerBase& parameters)
{
    WALLBOX_LOG(LOG_DEBUG, "NotifyFirmwareStateChange: %s: %s", signalName.c_str(),
                 printedParameters(parameters).c_str());
    if (signalName != "NotifyFirmwareStateChange")
        return;
    Glib::VariantBase state;
    if (parameters.gobj() && parameters.get_n_children() >= 2)
        parameters.get_child(state, 1);
    if (!hasType(state, "i")) {
        WALLBOX_LOG(LOG_WARNING, "NotifyFirmwareStateChange without an int32 state ignored: %s",
                     printedParameters(parameters).c_str());
        return;
    }
    switch (valueOf<gint32>(state)) {
    case 3:
        changeComBoardFlag(true, Flag::FirmwareUpdatePending);
        break;
    case 1:
    case 2:
        changeComBoardFlag(false, Flag::FirmwareUpdatePending);
        break;
    case 8:
        changeComBoardFlag(true, Flag::FirmwareUpdateRunning);
        break;
    case 7:
        changeComBoardFlag(false, Flag::FirmwareUpdateRunning);
        break;
    default:
        break;
    }
}

}  // namespace dbus
