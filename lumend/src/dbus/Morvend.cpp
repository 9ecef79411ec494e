#include "lumend/src/dbus/Morvend.hpp"

#include "framework/ExceptionText.hpp"
#include "framework/Logger.hpp"
#include "framework/dbus/SystemBus.hpp"
#include "lumend/src/manager/PowerBoardStatus.hpp"
#include "lumend/src/profile/VariantReading.hpp"

#include <giomm/init.h>
#include <glibmm/main.h>

#include <array>
#include <optional>
#include <utility>

namespace dbus {

namespace {

using framework::dbus::PeerReader;

// The reader's one source: the connector's State2.Charging.
constexpr std::size_t chargingSource = 0;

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
    static const std::array<const char*, 10> names = {"Initial",     "Available",     "Preparing", "Charging",
                                                      "SuspendedEV", "SuspendedEVSE", "Finishing", "Reserved",
                                                      "Unavailable", "Faulted"};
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

}  // namespace

Morvend::Morvend(ServiceDependencies dependencies, std::uint32_t powerBoard, std::uint32_t connector,
                 MorvendSettings settings)
    : dependencies_(std::move(dependencies)),
      powerBoard_(powerBoard),
      connector_(connector),
      settings_(std::move(settings)),
      reporting_(settings_.reportAtOnce)
{
    Gio::init();
    if (!subscribe())
        retrySubscription();
}

Morvend::~Morvend()
{
    retryTimer_.disconnect();
    reader_.reset();
    if (connection_ && subscription_ != 0)
        connection_->signal_unsubscribe(subscription_);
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
        if (!connection_)
            connection_ = settings_.reads.connection ? settings_.reads.connection
                                                     : framework::dbus::getSystemBusConnection();
        const std::string path = objectPath(powerBoard_, connector_);
        // The signals first: no change between the reader's read and the
        // subscription is lost.
        if (subscription_ == 0)
            subscription_ = connection_->signal_subscribe(
                [this](const Glib::RefPtr<Gio::DBus::Connection>&, const Glib::ustring& sender,
                       const Glib::ustring&, const Glib::ustring&, const Glib::ustring& member,
                       const Glib::VariantContainerBase& parameters) { onPropertiesChanged(sender, member, parameters); },
                busName, propertiesInterface, "PropertiesChanged", path);
        if (!reader_) {
            framework::dbus::PeerReaderSettings reads = settings_.reads;
            reads.connection = connection_;
            if (reads.peer.empty())
                reads.peer = "morvend";
            reader_ = std::make_unique<PeerReader>(
                busName,
                std::vector<framework::dbus::PeerSource>{framework::dbus::PeerSource::properties(
                    path, chargingInterface, {{"ChargingSessionStatus", "u"}, {"TransactionStatus", "u"}})},
                [this](const PeerReader::Report& report) { onReport(report); }, reads);
        }
        return true;
    } catch (const Glib::Error& e) {
        WALLBOX_LOG(LOG_WARNING, "Failure to subscribe for morvend propertychanged signal: %s\n",
                    e.what().raw().c_str());
        return false;
    }
}

void Morvend::retrySubscription()
{
    // Whatever happened meanwhile was not heard: replay it once read.
    replayFirstOwner_ = true;
    firstReadDone_ = true;  // start-up does not wait for a bus that is not there
    retryTimer_ = Glib::signal_timeout().connect(
        [this] {
            if (!subscribe())
                return true;  // again after the next interval
            WALLBOX_LOG(LOG_INFO, "Subscribed to morvend's charging state of PB: %d", static_cast<int>(powerBoard_));
            return false;
        },
        static_cast<unsigned>(settings_.subscribeRetry.count()));
}

void Morvend::onReport(const PeerReader::Report& report)
{
    switch (report.change) {
    case PeerReader::Change::NoOwner:
        // What the owner that went said counts no more: its successor is
        // read. Nothing ends meanwhile.
        replayDue_ = false;
        firstReadDone_ = true;
        return;
    case PeerReader::Change::NewOwner:
        replayDue_ = !report.initial || replayFirstOwner_;
        replayFirstOwner_ = false;
        if (replayDue_ && reporting_)
            WALLBOX_LOG(LOG_INFO, "Reading the charging state of PB: %d from morvend", static_cast<int>(powerBoard_));
        return;
    case PeerReader::Change::Failed:
        firstReadDone_ = true;
        return;
    case PeerReader::Change::Read:
        firstReadDone_ = true;
        break;
    }
    const auto session = reader_->value<guint32>(chargingSource, "ChargingSessionStatus");
    const auto transaction = reader_->value<guint32>(chargingSource, "TransactionStatus");
    if (!reporting_ || !replayDue_ || !session || !transaction)
        return;  // an incomplete read is asked again: nothing is replayed from half a state
    replayDue_ = false;
    replay(*session, *transaction);
}

void Morvend::startReporting()
{
    if (reporting_)
        return;
    reporting_ = true;
    // What the manager's replay could not read is replayed once it is, also
    // when the first owner is reported only now.
    replayDue_ = !reader_ || !reader_->complete(chargingSource);
    replayFirstOwner_ = replayFirstOwner_ || replayDue_;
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
    const auto value = reader_ ? reader_->value<guint32>(chargingSource, property) : std::nullopt;
    if (!value) {
        WALLBOX_LOG(LOG_DEBUG, "Could not retrieve %s property", property);
        return std::nullopt;
    }
    WALLBOX_LOG(LOG_DEBUG, "Got connector %s: %s", logName,
                std::string(logName) == "chargingSessionStatus" ? sessionName(*value) : transactionName(*value));
    return value;
}

std::optional<std::uint32_t> Morvend::getChargingSessionStatus()
{
    return readStatus("ChargingSessionStatus", "chargingSessionStatus");
}

std::optional<std::uint32_t> Morvend::getTransactionStatus()
{
    return readStatus("TransactionStatus", "transactionStatus");
}

void Morvend::onPropertiesChanged(const Glib::ustring& senderName, const Glib::ustring& signalName,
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
        // The reader follows the present owner's values (a value of another
        // type is not taken).
        if (const auto changed = framework::dbus::changedProperties(parameters); changed && reader_)
            reader_->take(chargingSource, senderName.raw(), changed->second);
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
        const auto session = status("ChargingSessionStatus");
        const auto transaction = status("TransactionStatus");
        if (!reporting_)
            return;  // start-up replays what the reader holds then
        if (session) {
            WALLBOX_LOG(LOG_DEBUG, "Got connector chargingSessionStatus: %s", sessionName(*session));
            reportSession(*session);
        }
        if (transaction) {
            WALLBOX_LOG(LOG_DEBUG, "Got connector transactionStatus: %s", transactionName(*transaction));
            reportTransaction(*transaction);
        }
    } catch (...) {
        WALLBOX_LOG(LOG_ERR, "Handling morvend's PropertiesChanged of PB: %d failed: %s",
                    static_cast<int>(powerBoard_), framework::currentExceptionText().c_str());
    }
}

}  // namespace dbus
