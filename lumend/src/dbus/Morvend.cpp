#include "lumend/src/dbus/Morvend.hpp"

#include "framework/ExceptionText.hpp"
#include "framework/dbus/SystemBus.hpp"
#include "framework/Logger.hpp"
#include "lumend/src/manager/PowerBoardStatus.hpp"
#include "lumend/src/profile/VariantReading.hpp"

#include <giomm/init.h>
#include <glibmm/main.h>

#include <array>
#include <optional>
#include <stdexcept>
#include <utility>

namespace dbus {

namespace {

const char* sessionName(std::uint32_t value)
{
    return value == 0 ? "NoSession" : value == 1 ? "ActiveSession" : "UNKNOWN";
}

const char* transactionName(std::uint32_t value)
{
    return value == 0 ? "NoTransaction" : value == 1 ? "ActiveTransaction" : "UNKNOWN";
}

const char* statusName(std::uint32_t value)
{
    static const std::array<const char*, 10> names = {"Initial",       "Available", "Preparing", "Charging",
                                                      "SuspendedEV",   "SuspendedEVSE", "Finishing", "Reserved",
                                                      "Unavailable",   "Faulted"};
    return value < names.size() ? names[value] : "UNKNOWN";
}

bool isUint32(const Glib::VariantBase& value)
{
    return value.gobj() && value.get_type_string() == "u";
}

std::uint32_t uint32Of(const Glib::VariantBase& value)
{
    return Glib::VariantBase::cast_dynamic<Glib::Variant<guint32>>(value).get();
}

// A status from morvend's property cache; throws std::runtime_error when
// it is absent or not a u.
std::uint32_t cachedStatus(const Glib::RefPtr<Gio::DBus::Proxy>& proxy, const std::string& property)
{
    Glib::VariantBase value;
    proxy->get_cached_property(value, property);
    if (!value.gobj())
        throw std::runtime_error("Could not retrieve " + property + " property");
    if (!isUint32(value))
        throw std::runtime_error(property + " of morvend has type " + value.get_type_string() + ", expected u");
    return uint32Of(value);
}

}  // namespace

Morvend::Morvend(ServiceDependencies dependencies, std::uint32_t powerBoard, std::uint32_t connector,
                 MorvendSettings settings)
    : dependencies_(std::move(dependencies)),
      powerBoard_(powerBoard),
      connector_(connector),
      settings_(settings),
      alive_(std::make_shared<bool>(true))
{
    Gio::init();
    if (!subscribe())
        retrySubscription();
}

Morvend::~Morvend()
{
    *alive_ = false;
    retryTimer_.disconnect();
    readAgainTimer_.disconnect();
    follower_.reset();
    signalConnection_.disconnect();
    proxy_.reset();
}

std::string Morvend::objectPath(std::uint32_t powerBoard, std::uint32_t connector)
{
    std::string path = "/com/kovanta/Morvend1/PowerBoards";
    if (powerBoard != 0)
        path += "/" + std::to_string(powerBoard) + "/Connectors/" + std::to_string(connector);
    return path;
}

bool Morvend::subscribe()
{
    try {
        const auto connection = framework::dbus::getSystemBusConnection();
        if (!proxy_) {
            // No properties to load on this interface: the proxy only
            // carries the signals of morvend's present owner.
            auto proxy = Gio::DBus::Proxy::create_sync(connection, busName, objectPath(powerBoard_, connector_),
                                                       propertiesInterface, {},
                                                       Gio::DBus::PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES);
            signalConnection_ = proxy->signal_signal().connect(sigc::mem_fun(*this, &Morvend::onPropertiesChanged));
            proxy_ = std::move(proxy);
        }
        if (!follower_)
            follower_ = std::make_unique<framework::dbus::NameOwnerFollower>(
                busName, [this](const framework::dbus::NameOwner& name) { onOwner(name); });
        return true;
    } catch (const Glib::Error& e) {
        WALLBOX_LOG(LOG_WARNING, "Failure to subscribe for morvend propertychanged signal: %s\n", e.what().raw().c_str());
        return false;
    }
}

void Morvend::retrySubscription()
{
    // Whatever happened meanwhile was not heard: read it once subscribed.
    replayOnFirstOwner_ = true;
    retryTimer_ = Glib::signal_timeout().connect(
        [this] {
            if (!subscribe())
                return true;  // again after the next interval
            WALLBOX_LOG(LOG_INFO, "Subscribed to morvend's charging state of PB: %d",
                          static_cast<int>(powerBoard_));
            return false;
        },
        static_cast<unsigned>(settings_.subscribeRetry.count()));
}

void Morvend::onOwner(const framework::dbus::NameOwner& name)
{
    readAgainTimer_.disconnect();
    readFailures_ = 0;
    if (name.owner.empty()) {
        ++replays_;  // what the owner that went would answer counts no more: its successor is read
        return;
    }
    if (name.initial && !replayOnFirstOwner_)
        return;  // the morvend that start-up read
    replayOnFirstOwner_ = false;
    replayLater();
}

void Morvend::replayLater()
{
    readAgainTimer_.disconnect();
    const std::uint64_t ticket = ++replays_;
    WALLBOX_LOG(readFailures_ == 0 ? LOG_INFO : LOG_DEBUG, "Reading the charging state of PB: %d from morvend",
                static_cast<int>(powerBoard_));
    const auto alive = alive_;
    try {
        // Asynchronous: the main loop goes on while morvend answers.
        Gio::DBus::Proxy::create(
            framework::dbus::getSystemBusConnection(), busName, objectPath(powerBoard_, connector_), chargingInterface,
            [this, alive, ticket](Glib::RefPtr<Gio::AsyncResult>& result) {
                if (!*alive || ticket != replays_)
                    return;
                try {
                    const auto proxy = Gio::DBus::Proxy::create_finish(result);
                    const std::uint32_t session = cachedStatus(proxy, "ChargingSessionStatus");
                    const std::uint32_t transaction = cachedStatus(proxy, "TransactionStatus");
                    readFailures_ = 0;
                    replay(session, transaction);
                } catch (...) {
                    readFailed(framework::currentExceptionText());
                }
            });
    } catch (const Glib::Error& e) {
        readFailed(e.what().raw());
    }
}

void Morvend::readFailed(const std::string& why)
{
    // Nothing is replayed: what morvend does not say is not "ended".
    replayOnFirstOwner_ = true;
    const bool owned = follower_ && !follower_->owner().empty();
    WALLBOX_LOG(readFailures_++ == 0 ? LOG_WARNING : LOG_DEBUG,
                "Could not read the charging state of PB: %d from morvend: %s%s", static_cast<int>(powerBoard_),
                why.c_str(), owned ? "; trying again" : "");
    if (!owned)
        return;  // the next owner is read
    readAgainTimer_ = Glib::signal_timeout().connect(
        [this] {
            readAgainTimer_ = sigc::connection();  // this source ends with the return
            replayLater();
            return false;
        },
        static_cast<unsigned>(settings_.readRetry.count()));
}

void Morvend::replay(std::uint32_t session, std::uint32_t transaction)
{
    WALLBOX_LOG(LOG_DEBUG, "Got connector chargingSessionStatus: %s", sessionName(session));
    WALLBOX_LOG(LOG_DEBUG, "Got connector transactionStatus: %s", transactionName(transaction));
    reportSession(session);
    reportTransaction(transaction);
}

void Morvend::reportSession(std::uint32_t session)
{
    if (!dependencies_.powerBoardStatus)
        return;
    if (session == 1)
        dependencies_.powerBoardStatus->chargingSessionStarted(powerBoard_);
    else
        dependencies_.powerBoardStatus->chargingSessionEnded(powerBoard_);
}

void Morvend::reportTransaction(std::uint32_t transaction)
{
    if (!dependencies_.powerBoardStatus)
        return;
    if (transaction == 1)
        dependencies_.powerBoardStatus->transactionStarted(powerBoard_);
    else
        dependencies_.powerBoardStatus->transactionEnded(powerBoard_);
}

std::optional<std::uint32_t> Morvend::readStatus(const char* property, const char* logName)
{
    std::string why;
    try {
        const auto proxy = Gio::DBus::Proxy::create_sync(framework::dbus::getSystemBusConnection(), busName,
                                                         objectPath(powerBoard_, connector_), chargingInterface);
        const std::uint32_t value = cachedStatus(proxy, property);
        WALLBOX_LOG(LOG_DEBUG, "Got connector %s: %s", logName,
                    std::string(logName) == "chargingSessionStatus" ? sessionName(value) : transactionName(value));
        return value;
    } catch (const Glib::Error& e) {
        why = e.what().raw();
    } catch (const std::runtime_error& e) {
        why = e.what();
    }
    replayOnFirstOwner_ = true;
    WALLBOX_LOG(LOG_DEBUG, "%s", why.c_str());
    return std::nullopt;
}

std::optional<std::uint32_t> Morvend::getChargingSessionStatus()
{
    return readStatus("ChargingSessionStatus", "chargingSessionStatus");
}

std::optional<std::uint32_t> Morvend::getTransactionStatus()
{
    return readStatus("TransactionStatus", "transactionStatus");
}

void Morvend::onPropertiesChanged(const Glib::ustring&, const Glib::ustring& signalName,
                                  const Glib::VariantContainerBase& parameters)
{
    if (signalName != "PropertiesChanged")
        return;
    try {
        WALLBOX_LOG(LOG_DEBUG, "received signal org.freedesktop.DBus.Properties.%s: %s", signalName.raw().c_str(),
                      (parameters.gobj() ? parameters.print(true).raw() : std::string()).c_str());
        if (!parameters.gobj() || parameters.get_n_children() != 3 ||
            parameters.get_type_string().rfind("(sa{sv}", 0) != 0) {
            WALLBOX_LOG(LOG_WARNING, "Signal parameters do not fit specification.");
            return;
        }
        const auto interface = charging::variant::exact<Glib::ustring>(charging::variant::child(parameters, 0));
        if (interface != chargingInterface) {
            WALLBOX_LOG(LOG_WARNING, "Signal originates from an unknown interface.");
            return;
        }
        const auto changed = charging::variant::container(charging::variant::child(parameters, 1));
        // A value must be a u as morvend declares it; another is ignored.
        const auto status = [&](const char* name) -> std::optional<std::uint32_t> {
            const auto value = charging::variant::lookup(changed, name);
            if (!value)
                return std::nullopt;
            if (!isUint32(*value)) {
                WALLBOX_LOG(LOG_WARNING, "Ignoring %s of type %s from morvend: expected u", name,
                              value->get_type_string().c_str());
                return std::nullopt;
            }
            return uint32Of(*value);
        };
        if (const auto value = status("Status"))
            WALLBOX_LOG(LOG_DEBUG, "Got connector status: %s", statusName(*value));
        if (const auto value = status("ChargingSessionStatus")) {
            WALLBOX_LOG(LOG_DEBUG, "Got connector chargingSessionStatus: %s", sessionName(*value));
            reportSession(*value);
        }
        if (const auto value = status("TransactionStatus")) {
            WALLBOX_LOG(LOG_DEBUG, "Got connector transactionStatus: %s", transactionName(*value));
            reportTransaction(*value);
        }
    } catch (...) {
        WALLBOX_LOG(LOG_ERR, "Handling morvend's PropertiesChanged of PB: %d failed: %s",
                      static_cast<int>(powerBoard_), framework::currentExceptionText().c_str());
    }
}

}  // namespace dbus
