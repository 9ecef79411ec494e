/*
 * Turns the charging state that morvend publishes for one connector into started and ended calls
 * on the board's PowerBoardStatus. The constructor subscribes through a PeerReader, or starts a
 * timer that tries again, and from then on everything arrives in onReport. Signalled values go
 * straight to the report methods, while values that were read are passed on only when a replay is
 * due. The flags replayDue_, replayFirstOwner_ and reporting_ decide that, and they are plain
 * members because all of this runs on one thread.
 */
#include "lumend/src/dbus/Morvend.hpp"

#include "framework/ExceptionText.hpp"
#include "framework/Logger.hpp"
#include "framework/dbus/SystemBus.hpp"
#include "lumend/src/manager/PowerBoardStatus.hpp"

#include <giomm/init.h>
#include <glibmm/main.h>

#include <optional>
#include <utility>

namespace dbus {

namespace {

using framework::dbus::PeerReader;

// The reader's one source: the connector's State2.Charging.
constexpr std::size_t chargingSource = 0;

// Used for log text only. A value such as 2 prints as UNKNOWN here, yet reportSession still
// handles it as ended.
const char* sessionName(std::uint32_t value)
{
    return value == 0 ? "NoSession" : value == 1 ? "ActiveSession" : "UNKNOWN";
}

const char* transactionName(std::uint32_t value)
{
    return value == 0 ? "NoTransaction" : value == 1 ? "ActiveTransaction" : "UNKNOWN";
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
    // The timer slot and the reader's callback both capture this, so both are ended here, while
    // the members they use still exist.
    retryTimer_.disconnect();
    reader_.reset();
}

std::string Morvend::objectPath(std::uint32_t powerBoard, std::uint32_t connector)
{
    // Board 0 stands for the container and ignores the connector. For example (0, 1) gives
    // ".../PowerBoards" and (2, 1) gives ".../PowerBoards/2/Connectors/1".
    std::string path = "/com/kovanta/Morvend1/PowerBoards";
    if (powerBoard != 0)
        path += "/" + std::to_string(powerBoard) + "/Connectors/" + std::to_string(connector);
    return path;
}

bool Morvend::subscribe()
{
    try {
        // The connection is kept once obtained, so a retry after a failure further down reuses it.
        // One supplied in the settings takes precedence over the system bus.
        if (!connection_)
            connection_ = settings_.reads.connection ? settings_.reads.connection
                                                     : framework::dbus::getSystemBusConnection();
        framework::dbus::PeerReaderSettings reads = settings_.reads;
        reads.connection = connection_;
        // The reader follows the connector's PropertiesChanged itself.
        reads.followChanges = true;
        if (reads.peer.empty())
            reads.peer = "morvend";
        reader_ = std::make_unique<PeerReader>(
            busName,
            std::vector<framework::dbus::PeerSource>{framework::dbus::PeerSource::properties(
                objectPath(powerBoard_, connector_), chargingInterface,
                {{"ChargingSessionStatus", "u"}, {"TransactionStatus", "u"}})},
            [this](const PeerReader::Report& report) { onReport(report); }, reads);
        return true;
    } catch (const Glib::Error& e) {
        // Only Glib errors count as a failed attempt that the timer repeats; other exceptions
        // leave this method.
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
    // The slot's return value drives the timer: true keeps it running, false removes it once a
    // reader is in place.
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
        // Without an owner there is no answer to wait for, so start-up may go on.
        firstReadDone_ = true;
        return;
    case PeerReader::Change::NewOwner:
        // An owner found at the start of a timely subscription gives false, since the manager's
        // own start-up replay covers it. A later owner gives true, and so does the first one after
        // a late subscription. The flag for the latter is used up on the next line, so it works
        // once.
        replayDue_ = !report.initial || replayFirstOwner_;
        replayFirstOwner_ = false;
        if (replayDue_ && reporting_)
            WALLBOX_LOG(LOG_INFO, "Reading the charging state of PB: %d from morvend", static_cast<int>(powerBoard_));
        return;
    case PeerReader::Change::Failed:
        firstReadDone_ = true;
        return;
    case PeerReader::Change::Read:
        // A signal is not the answer to the read, so it leaves firstReadDone_ and a due replay
        // untouched.
        if (report.signalled) {
            onSignalled(report.items);
            return;
        }
        firstReadDone_ = true;
        break;
    }
    const auto session = reader_->value<guint32>(chargingSource, "ChargingSessionStatus");
    const auto transaction = reader_->value<guint32>(chargingSource, "TransactionStatus");
    if (!reporting_ || !replayDue_ || !session || !transaction)
        return;  // an incomplete read is asked again: nothing is replayed from half a state
    // Cleared first, so that further reads from the same owner are not replayed again.
    replayDue_ = false;
    replay(*session, *transaction);
}

void Morvend::startReporting()
{
    // A repeated call must not recompute the flags below, or it could make a replay due a second
    // time.
    if (reporting_)
        return;
    reporting_ = true;
    // What the manager's replay could not read is replayed once it is, also
    // when the first owner is reported only now.
    replayDue_ = !reader_ || !reader_->complete(chargingSource);
    // A NewOwner report overwrites replayDue_, and for an initial owner it would become false.
    // Carrying the wish over in replayFirstOwner_ keeps the replay due in that case too.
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
    // Only 1 means started. With 0, 2 or anything else the session is reported as ended, and
    // reportTransaction follows the same rule.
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
    // There is no reader until a subscription succeeds; that case gives none, just like a value
    // not read yet.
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

// What morvend's present owner signalled of the connector (the reader took
// it): each session or transaction state it carried is reported, in this
// order, as it came.
void Morvend::onSignalled(const std::vector<std::string>& items)
{
    if (!reporting_)
        return;  // start-up replays what the reader holds then
    // An item without a usable value is skipped, so a missing value is never reported as ended.
    // Items with other names are ignored.
    for (const std::string& item : items) {
        const auto value = reader_->value<guint32>(chargingSource, item);
        if (!value)
            continue;
        if (item == "ChargingSessionStatus") {
            WALLBOX_LOG(LOG_DEBUG, "Got connector chargingSessionStatus: %s", sessionName(*value));
            reportSession(*value);
        } else if (item == "TransactionStatus") {
            WALLBOX_LOG(LOG_DEBUG, "Got connector transactionStatus: %s", transactionName(*value));
            reportTransaction(*value);
        }
    }
}

}  // namespace dbus
