#include "dbus/Listener.hpp"

#include "dbus/DBus.hpp"
#include "dbus/ExceptionText.hpp"
#include "dbus/PeerProxy.hpp"
#include "dbus/VariantText.hpp"

#include <glibmm/error.h>
#include "framework/Logger.hpp"
#include <string>

namespace dbus {

namespace {

const Glib::ustring propertiesInterface = "org.freedesktop.DBus.Properties";

const Glib::ustring gatewardenName = "com.kovanta.gatewarden";
const std::string gatewardenBoardsPath = "/com/kovanta/Gatewarden1/PowerBoards/";
const Glib::ustring authorizationStateInterface = "com.kovanta.Authorization1.State";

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

// The value of `property` in the cache of `proxy`; empty when it has none.
Glib::VariantBase cachedProperty(const Glib::RefPtr<Gio::DBus::Proxy>& proxy, const Glib::ustring& property)
{
    Glib::VariantBase value;
    proxy->get_cached_property(value, property);
    return value;
}

}  // namespace

Listener::Listener(const Dependencies& dependencies, Deliver deliver)
    : dependencies_(dependencies), deliver_(std::move(deliver))
{
    try {
        startSetup(&Listener::setupMorvendListener);
        startSetup(&Listener::setupGatewardenListener);
        // tarnwick may have been there before tessard: its signals carry no
        // state that could be read later, so subscribe now as well.
        startSetup(&Listener::setupTarnwickListener);
    } catch (...) {
        for (std::thread& thread : startThreads_)
            thread.join();
        throw;
    }
}

Listener::~Listener()
{
    for (std::thread& thread : startThreads_)
        thread.join();
    guard_.close();
    {
        std::lock_guard<std::mutex> lock(gatewardenMutex_);
        gatewardenProxies_.clear();
    }
    {
        std::lock_guard<std::mutex> lock(morvendMutex_);
        morvendConnectorProxies_.clear();
        morvendBoxProxy_.reset();
    }
    std::lock_guard<std::mutex> lock(tarnwickMutex_);
    tarnwickProxy_.reset();
}

const std::vector<Glib::ustring>& Listener::peerNames()
{
    static const std::vector<Glib::ustring> names = {gatewardenName, morvendName, tarnwickName};
    return names;
}

void Listener::startSetup(void (Listener::*setup)())
{
    ++startSetupsRunning_;
    try {
        startThreads_.emplace_back([this, setup] {
            try {
                (this->*setup)();
            } catch (...) {
                WALLBOX_LOG(LOG_ERR, "Failed to set up a peer listener: %s", currentExceptionText().c_str());
            }
            --startSetupsRunning_;
        });
    } catch (...) {
        --startSetupsRunning_;
        throw;
    }
}

void Listener::onServiceOwnerChanged(const Glib::ustring& serviceName)
{
    WALLBOX_LOG(LOG_DEBUG, "new owner for service: %s", serviceName.c_str());
    if (serviceName == gatewardenName)
        setupGatewardenListener();
    else if (serviceName == morvendName)
        setupMorvendListener();
    else if (serviceName == tarnwickName)
        setupTarnwickListener();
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
void Listener::deliverStatus(const char* name, const Glib::VariantBase& value, Target* target,
                             void (Target::*operation)(std::uint32_t))
{
    if (!hasType(value, "u")) {
        WALLBOX_LOG(LOG_WARNING, "%s of type %s ignored", name, value.get_type_string().c_str());
        return;
    }
    const auto status = valueOf<guint32>(value);
    WALLBOX_LOG(LOG_INFO, "got: %s: %d", name, static_cast<int>(status));
    deliver([name, status, target, operation] { applyStatus(name, status, target, operation); });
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

void Listener::setupGatewardenListener()
{
    std::lock_guard<std::mutex> lock(gatewardenMutex_);
    const auto& boards = dependencies_.chargingServicesPerBoard;
    if (gatewardenSetUp_) {
        // The proxies follow the name; a new owner only needs its values
        // read, without waiting for it on this (the main-loop) thread.
        WALLBOX_LOG(LOG_DEBUG, "listener already setup for gatewarden ...");
        for (std::size_t board = 0; board < boards.size(); ++board) {
            Board* target = boards[board];
            const std::string path = gatewardenBoardPath(board);
            readPeerPropertiesLater(gatewardenName, path, authorizationStateInterface, guard_, "gatewarden " + path,
                                    [this, target](const Glib::RefPtr<Gio::DBus::Proxy>& proxy) {
                                        const auto value = cachedProperty(proxy, "ChargingAuthStatus");
                                        if (value.gobj())
                                            deliverStatus("chargingAuthStatus", value, target,
                                                          &Board::onChargingAuthStatusChanged);
                                    });
        }
        return;
    }
    WALLBOX_LOG(LOG_DEBUG, "trying to setup listener for gatewarden ...");
    try {
        gatewardenProxies_.resize(boards.size());
        for (std::size_t board = 0; board < boards.size(); ++board)
            subscribeGatewardenBoard(board, boards[board]);
    } catch (const Glib::Error& e) {
        WALLBOX_LOG(LOG_WARNING, "Failure to subscribe for gatewarden change signal: %s", e.what().c_str());
        return;
    }
    gatewardenSetUp_ = true;
}

void Listener::subscribeGatewardenBoard(std::size_t board, Charging::Charging_PowerBoardServices* target)
{
    const std::string path = gatewardenBoardPath(board);
    WALLBOX_LOG(LOG_INFO, "setup listener: %s PropertiesChanged ...", path.c_str());
    gatewardenProxies_[board] = followPeerSignals(
        gatewardenName, path, propertiesInterface, guard_, "gatewarden " + path,
                       [this, board, target](const Glib::ustring& signalName,
                                             const Glib::VariantContainerBase& parameters) {
                           WALLBOX_LOG(LOG_DEBUG, "powerboards/%d: %s: %s", static_cast<int>(board + 1),
                                        signalName.c_str(), printedParameters(parameters).c_str());
                           if (signalName != "PropertiesChanged")
                               return;
                           const auto value =
                               changedProperty(parameters, authorizationStateInterface, "ChargingAuthStatus");
                           if (value.gobj())
                               deliverStatus("chargingAuthStatus", value, target,
                                             &Board::onChargingAuthStatusChanged);
                       });
    readChargingAuthStatus(board, target);
}

void Listener::readChargingAuthStatus(std::size_t board, Charging::Charging_PowerBoardServices* target)
{
    const auto value =
        readPeerProperty(gatewardenName, gatewardenBoardPath(board), authorizationStateInterface, "ChargingAuthStatus");
    if (value.gobj())
        deliverStatus("chargingAuthStatus", value, target, &Board::onChargingAuthStatusChanged);
}

// --- morvend ---

void Listener::setupMorvendListener()
{
    std::lock_guard<std::mutex> lock(morvendMutex_);
    const auto& connectors = dependencies_.connectorStatus;
    if (morvendSetUp_) {
        // As for gatewarden: read again, without waiting on the main loop.
        WALLBOX_LOG(LOG_DEBUG, "listener already setup for morvend ...");
        for (std::size_t board = 0; board < connectors.size(); ++board) {
            for (std::size_t connector = 0; connector < connectors[board].size(); ++connector) {
                Connector* target = connectors[board][connector];
                const std::string path = morvendConnectorPath(board, connector);
                readPeerPropertiesLater(
                    morvendName, path, chargingInterface, guard_, "morvend " + path,
                    [this, target](const Glib::RefPtr<Gio::DBus::Proxy>& proxy) {
                        deliverChargingState(cachedProperty(proxy, "ChargingSessionStatus"),
                                             cachedProperty(proxy, "Status"), target);
                    });
            }
        }
        readPeerPropertiesLater(morvendName, morvendPath, boxInterface, guard_, "morvend " + morvendPath,
                                [this](const Glib::RefPtr<Gio::DBus::Proxy>& proxy) {
                                    const auto value = cachedProperty(proxy, "SystemReady");
                                    if (value.gobj())
                                        applySystemReady(value);
                                });
        return;
    }
    WALLBOX_LOG(LOG_DEBUG, "trying to setup listener for morvend ...");
    try {
        morvendConnectorProxies_.resize(connectors.size());
        for (std::size_t board = 0; board < connectors.size(); ++board) {
            morvendConnectorProxies_[board].resize(connectors[board].size());
            for (std::size_t connector = 0; connector < connectors[board].size(); ++connector)
                subscribeMorvendConnector(board, connector, connectors[board][connector]);
        }
        WALLBOX_LOG(LOG_INFO, "setup listener: /com/kovanta/Morvend1 PropertiesChanged ...");
        morvendBoxProxy_ = followPeerSignals(morvendName, morvendPath, propertiesInterface, guard_,
                                             "morvend " + morvendPath,
                           [this](const Glib::ustring& signalName, const Glib::VariantContainerBase& parameters) {
                               WALLBOX_LOG(LOG_DEBUG, "%s: %s", signalName.c_str(),
                                            printedParameters(parameters).c_str());
                               if (signalName != "PropertiesChanged")
                                   return;
                               const auto value = changedProperty(parameters, boxInterface, "SystemReady");
                               if (value.gobj())
                                   applySystemReady(value);
                           });
        readSystemReady();
    } catch (const Glib::Error& e) {
        WALLBOX_LOG(LOG_WARNING, "Failure to subscribe for morvend change signal: %s", e.what().c_str());
        return;
    }
    morvendSetUp_ = true;
}

void Listener::subscribeMorvendConnector(std::size_t board, std::size_t connector,
                                         PowerBoardManager::ConnectorStatus* target)
{
    const std::string path = morvendConnectorPath(board, connector);
    WALLBOX_LOG(LOG_INFO, "setup listener: %s PropertiesChanged ...", path.c_str());
    morvendConnectorProxies_[board][connector] = followPeerSignals(morvendName, path, propertiesInterface, guard_,
                                                                   "morvend " + path,
                       [this, board, connector, target](const Glib::ustring& signalName,
                                                        const Glib::VariantContainerBase& parameters) {
                           onChargingStateChanged(board, connector, target, signalName, parameters);
                       });
    readChargingState(board, connector, target);
}

void Listener::readChargingState(std::size_t board, std::size_t connector, PowerBoardManager::ConnectorStatus* target)
{
    // One proxy reads both, so the pair is one consistent snapshot.
    const auto proxy = createPeerProxy(morvendName, morvendConnectorPath(board, connector), chargingInterface);
    deliverChargingState(cachedProperty(proxy, "ChargingSessionStatus"), cachedProperty(proxy, "Status"), target);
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


void Listener::readSystemReady()
{
    const auto value = readPeerProperty(morvendName, morvendPath, boxInterface, "SystemReady");
    if (value.gobj())
        applySystemReady(value);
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

void Listener::setupTarnwickListener()
{
    std::lock_guard<std::mutex> lock(tarnwickMutex_);
    if (tarnwickProxy_) {
        // The proxy follows the name to its new owner. Replacing it would
        // drop a signal that the new owner sent at once and that is already
        // queued for the old subscription.
        WALLBOX_LOG(LOG_DEBUG, "listener already setup for tarnwick ...");
        return;
    }
    try {
        WALLBOX_LOG(LOG_INFO,
                     "setup listener: /com/kovanta/tarnwick SwUpdateApi.NotifyFirmwareStateChange signal ...");
        tarnwickProxy_ = followPeerSignals(
            tarnwickName, tarnwickPath, tarnwickInterface, guard_, "tarnwick",
            [this](const Glib::ustring& signalName, const Glib::VariantContainerBase& parameters) {
                onFirmwareStateChanged(signalName, parameters);
            });
    } catch (const Glib::Error& e) {
        WALLBOX_LOG(LOG_WARNING, "Failure to subscribe for tarnwick signal: %s", e.what().c_str());
    }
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

void renewOnNewOwner(DBus& watcher, Listener& listener)
{
    for (const Glib::ustring& name : Listener::peerNames())
        watcher.addNameOwnerChangedCallback(name,
                                            [&listener](const Glib::ustring& service) {
                                                listener.onServiceOwnerChanged(service);
                                            });
}

}  // namespace dbus
