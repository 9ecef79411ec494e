#include "dbus/Listener.hpp"

#include "dbus/ExceptionText.hpp"
#include "dbus/PeerProxy.hpp"
#include "dbus/VariantText.hpp"

#include "framework/Logger.hpp"
#include "framework/dbus/NameOwnerFollower.hpp"

#include <glibmm/error.h>

#include <algorithm>
#include <string>

namespace dbus {

namespace {

const Glib::ustring propertiesInterface = "org.freedesktop.DBus.Properties";

const Glib::ustring gatewardenName = "com.kovanta.gatewarden";
const std::string gatewardenBoardsPath = "/com/kovanta/Gatewarden1/PowerBoards/";
const Glib::ustring authorizationStateInterface = "com.kovanta.Authorization1.State";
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

std::string gatewardenBoardPath(std::size_t board)
{
    return gatewardenBoardsPath + std::to_string(board + 1);
}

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

// Counts a read of a peer for as long as its handler exists: until it has
// run, or the read failed.
class ReadInFlight {
public:
    explicit ReadInFlight(std::shared_ptr<std::atomic<int>> count) : count_(std::move(count)) { ++*count_; }
    ~ReadInFlight() { --*count_; }
    ReadInFlight(const ReadInFlight&) = delete;
    ReadInFlight& operator=(const ReadInFlight&) = delete;

private:
    std::shared_ptr<std::atomic<int>> count_;
};

// The value of `property` in the cache of `proxy`; empty when it has none.
Glib::VariantBase cachedProperty(const Glib::RefPtr<Gio::DBus::Proxy>& proxy, const Glib::ustring& property)
{
    Glib::VariantBase value;
    proxy->get_cached_property(value, property);
    return value;
}

}  // namespace

Listener::Listener(const Dependencies& dependencies, Deliver deliver, std::chrono::milliseconds authorisationWait)
    : dependencies_(dependencies),
      deliver_(std::move(deliver)),
      authorisationWait_(authorisationWait),
      readsInFlight_(std::make_shared<std::atomic<int>>(0))
{
    // The subscriptions first: what a peer signals after its values have
    // been read is heard.
    subscribeGatewarden();
    subscribeMorvend();
    subscribeTarnwick();
    // Disconnected by the destructor, on this thread.
    auto timeout = Glib::TimeoutSource::create(
        static_cast<unsigned>(std::max<std::chrono::milliseconds::rep>(authorisationWait_.count(), 0)));
    authorisationTimer_ = timeout->connect([this] { return onAuthorisationWaitOver(); });
    timeout->attach(Glib::MainContext::get_thread_default());
    // On the connection of the subscriptions, GIO's shared one: a new owner
    // is reported after the signals its predecessor sent.
    const auto connection = Gio::DBus::Connection::get_sync(Gio::DBus::BUS_TYPE_SYSTEM);
    for (const Glib::ustring& name : peerNames())
        followers_.push_back(std::make_unique<framework::dbus::NameOwnerFollower>(
            name.raw(), guard_.wrap([this](const framework::dbus::NameOwner& owner) { onOwner(owner); }),
            connection));
}

Listener::~Listener()
{
    followers_.clear();
    authorisationTimer_.disconnect();
    guard_.close();
    gatewardenProxies_.clear();
    gatewardenTagProxies_.clear();
    morvendConnectorProxies_.clear();
    morvendBoxProxy_.reset();
    tarnwickProxy_.reset();
}

const std::vector<Glib::ustring>& Listener::peerNames()
{
    static const std::vector<Glib::ustring> names = {gatewardenName, morvendName, tarnwickName};
    return names;
}

bool Listener::settled() const
{
    return initialReports_ == followers_.size() && *readsInFlight_ == 0;
}

void Listener::onOwner(const framework::dbus::NameOwner& owner)
{
    if (owner.initial)
        ++initialReports_;
    const char* peer = owner.name == gatewardenName.raw() ? "gatewarden"
                       : owner.name == morvendName.raw()  ? "morvend"
                                                          : "tarnwick";
    if (owner.name == gatewardenName.raw())
        deliverAuthorizerPresence(!owner.owner.empty());
    if (owner.owner.empty()) {
        if (owner.initial)
            WALLBOX_LOG(LOG_INFO, "%s is not on the bus: its %s when it comes", peer,
                        owner.name == tarnwickName.raw() ? "signals are heard" : "values are read");
        else
            WALLBOX_LOG(LOG_INFO, "%s has left the bus: its last values stay in force until it is back", peer);
        return;
    }
    WALLBOX_LOG(LOG_DEBUG, "new owner for service: %s", owner.name.c_str());
    if (owner.name == tarnwickName.raw())
        return;  // nothing to read: its signals carry all it tells, and the subscription follows the name
    if (!owner.initial)
        WALLBOX_LOG(LOG_INFO, "%s has a new owner: reading its values again", peer);
    if (owner.name == gatewardenName.raw())
        readGatewarden();
    else
        readMorvend();
}

void Listener::deliver(std::function<void()> work)
{
    if (deliver_)
        deliver_(std::move(work));
    else
        work();
}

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

void Listener::subscribeGatewarden()
{
    const auto& boards = dependencies_.chargingServicesPerBoard;
    gatewardenProxies_.resize(boards.size());
    gatewardenTagProxies_.resize(boards.size());
    authorisationRead_.assign(boards.size(), false);
    for (std::size_t board = 0; board < boards.size(); ++board) {
        const std::string path = gatewardenBoardPath(board);
        WALLBOX_LOG(LOG_INFO, "setup listener: %s PropertiesChanged ...", path.c_str());
        gatewardenProxies_[board] = followPeerSignals(
            gatewardenName, path, propertiesInterface, guard_, "gatewarden " + path,
            [this, board](const Glib::ustring& signalName, const Glib::VariantContainerBase& parameters) {
                WALLBOX_LOG(LOG_DEBUG, "powerboards/%d: %s: %s", static_cast<int>(board + 1), signalName.c_str(),
                            printedParameters(parameters).c_str());
                if (signalName != "PropertiesChanged")
                    return;
                const auto value = changedProperty(parameters, authorizationStateInterface, "ChargingAuthStatus");
                if (value.gobj())
                    onChargingAuthStatus(board, value);
            });
        // The type of the tag tells free charging from a driver's
        // authorisation; only the second interface carries it.
        const std::string path2 = gatewarden2BoardPath(board);
        gatewardenTagProxies_[board] = followPeerSignals(
            gatewardenName, path2, propertiesInterface, guard_, "gatewarden " + path2,
            [this, board](const Glib::ustring& signalName, const Glib::VariantContainerBase& parameters) {
                if (signalName != "PropertiesChanged")
                    return;
                const auto value = changedProperty(parameters, authorizationState2Interface, "AuthorizedTag");
                if (value.gobj())
                    onAuthorizedTag(board, value);
            });
    }
}

void Listener::readGatewarden()
{
    for (std::size_t board = 0; board < gatewardenProxies_.size(); ++board) {
        // The tag's type first: it is in place when the status is applied.
        const std::string path2 = gatewarden2BoardPath(board);
        readPeerPropertiesLater(gatewardenName, path2, authorizationState2Interface, guard_, "gatewarden " + path2,
                                [this, board, read = std::make_shared<ReadInFlight>(readsInFlight_)](
                                    const Glib::RefPtr<Gio::DBus::Proxy>& proxy) {
                                    const auto value = cachedProperty(proxy, "AuthorizedTag");
                                    if (value.gobj())
                                        onAuthorizedTag(board, value);
                                });
        const std::string path = gatewardenBoardPath(board);
        readPeerPropertiesLater(gatewardenName, path, authorizationStateInterface, guard_, "gatewarden " + path,
                                [this, board, path, read = std::make_shared<ReadInFlight>(readsInFlight_)](
                                    const Glib::RefPtr<Gio::DBus::Proxy>& proxy) {
                                    const auto value = cachedProperty(proxy, "ChargingAuthStatus");
                                    if (value.gobj())
                                        onChargingAuthStatus(board, value);
                                    else
                                        WALLBOX_LOG(LOG_WARNING, "gatewarden %s: no ChargingAuthStatus to read",
                                                    path.c_str());
                                });
    }
}

void Listener::onChargingAuthStatus(std::size_t board, const Glib::VariantBase& value)
{
    Board* target = dependencies_.chargingServicesPerBoard[board];
    if (deliverStatus("chargingAuthStatus", value, target, &Board::onChargingAuthStatusChanged))
        authorisationRead_[board] = true;
}

void Listener::onAuthorizedTag(std::size_t board, const Glib::VariantBase& value)
{
    const std::optional<Charging::AuthorizedTag> tag = authorizedTag(value);
    if (!tag) {
        WALLBOX_LOG(LOG_WARNING, "authorizedTag of type %s ignored", value.get_type_string().c_str());
        return;
    }
    // Only the digest goes on: a card's id is never kept or logged.
    WALLBOX_LOG(LOG_DEBUG, "got: authorizedTag type: %u, digest %.8s", tag->type, tag->digest.c_str());
    deliver([target = dependencies_.chargingServicesPerBoard[board], tag = *tag] {
        try {
            if (target)
                target->onAuthorizedTag(tag);
        } catch (...) {
            WALLBOX_LOG(LOG_ERR, "Failed to apply the authorized tag of type %u: %s", tag.type,
                        currentExceptionText().c_str());
        }
    });
}

void Listener::deliverAuthorizerPresence(bool present)
{
    for (Board* target : dependencies_.chargingServicesPerBoard) {
        deliver([target, present] {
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
    for (std::size_t board = 0; board < boards.size(); ++board) {
        if (authorisationRead_[board])
            continue;
        WALLBOX_LOG(LOG_WARNING,
                    "gatewarden's authorisation of power board %d not read within %lld ms: not authorised until it is",
                    static_cast<int>(board + 1), static_cast<long long>(authorisationWait_.count()));
        deliver([target = boards[board]] {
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

void Listener::subscribeMorvend()
{
    const auto& connectors = dependencies_.connectorStatus;
    morvendConnectorProxies_.resize(connectors.size());
    for (std::size_t board = 0; board < connectors.size(); ++board) {
        morvendConnectorProxies_[board].resize(connectors[board].size());
        for (std::size_t connector = 0; connector < connectors[board].size(); ++connector) {
            Connector* target = connectors[board][connector];
            const std::string path = morvendConnectorPath(board, connector);
            WALLBOX_LOG(LOG_INFO, "setup listener: %s PropertiesChanged ...", path.c_str());
            morvendConnectorProxies_[board][connector] = followPeerSignals(
                morvendName, path, propertiesInterface, guard_, "morvend " + path,
                [this, board, connector, target](const Glib::ustring& signalName,
                                                 const Glib::VariantContainerBase& parameters) {
                    onChargingStateChanged(board, connector, target, signalName, parameters);
                });
        }
    }
    WALLBOX_LOG(LOG_INFO, "setup listener: /com/kovanta/Morvend1 PropertiesChanged ...");
    morvendBoxProxy_ = followPeerSignals(
        morvendName, morvendPath, propertiesInterface, guard_, "morvend " + morvendPath,
        [this](const Glib::ustring& signalName, const Glib::VariantContainerBase& parameters) {
            WALLBOX_LOG(LOG_DEBUG, "%s: %s", signalName.c_str(), printedParameters(parameters).c_str());
            if (signalName != "PropertiesChanged")
                return;
            const auto value = changedProperty(parameters, boxInterface, "SystemReady");
            if (value.gobj())
                applySystemReady(value);
        });
}

void Listener::readMorvend()
{
    const auto& connectors = dependencies_.connectorStatus;
    for (std::size_t board = 0; board < connectors.size(); ++board) {
        for (std::size_t connector = 0; connector < connectors[board].size(); ++connector) {
            Connector* target = connectors[board][connector];
            const std::string path = morvendConnectorPath(board, connector);
            // One proxy reads both, so the pair is one consistent snapshot.
            readPeerPropertiesLater(morvendName, path, chargingInterface, guard_, "morvend " + path,
                                    [this, target, read = std::make_shared<ReadInFlight>(readsInFlight_)](
                                        const Glib::RefPtr<Gio::DBus::Proxy>& proxy) {
                                        deliverChargingState(cachedProperty(proxy, "ChargingSessionStatus"),
                                                             cachedProperty(proxy, "Status"), target);
                                    });
        }
    }
    readPeerPropertiesLater(morvendName, morvendPath, boxInterface, guard_, "morvend " + morvendPath,
                            [this, read = std::make_shared<ReadInFlight>(readsInFlight_)](
                                const Glib::RefPtr<Gio::DBus::Proxy>& proxy) {
                                const auto value = cachedProperty(proxy, "SystemReady");
                                if (value.gobj())
                                    applySystemReady(value);
                            });
}

void Listener::onChargingStateChanged(std::size_t board, std::size_t connector,
                                      PowerBoardManager::ConnectorStatus* target, const Glib::ustring& signalName,
                                      const Glib::VariantContainerBase& parameters)
{
    WALLBOX_LOG(LOG_DEBUG, "powerboards/%d/connectors/%d: %s: %s", static_cast<int>(board + 1),
                 static_cast<int>(connector + 1), signalName.c_str(), printedParameters(parameters).c_str());
    if (signalName != "PropertiesChanged")
        return;
    deliverChargingState(changedProperty(parameters, chargingInterface, "ChargingSessionStatus"),
                         changedProperty(parameters, chargingInterface, "Status"), target);
}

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
