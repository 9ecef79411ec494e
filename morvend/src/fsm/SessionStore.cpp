/*
 * Keeps the connectors' sessions in memory and mirrors them to a JSON file. The constructor fills
 * the map through load(); from then on save() changes the map and asks DelayedSave for a write,
 * and the periodic stamp asks for one without changing it. DelayedSave calls back write(), which
 * turns the map as it stands then into a document and replaces the file. One mutex guards the map
 * between event cycles and the timer thread, and it is held only while the map is read or changed,
 * not during file access.
 */
#include "fsm/SessionStore.hpp"

#include "framework/BootId.hpp"
#include "framework/Logger.hpp"
#include "framework/Timer.hpp"
#include "framework/TimerTask.hpp"
#include "framework/configuration/AtomicFile.hpp"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>

namespace morvend {

namespace {

using boost::property_tree::ptree;

// load() and write() share these names, so a changed one no longer matches files already on disk:
// with another BootId key every stored session would count as an earlier boot's. Property tree
// paths split at dots, so a name must not contain one.
const char* const listKey = "Connectors";
const char* const bootKey = "BootId";
const char* const runningKey = "StillRunningAt";
const char* const vehicleSessionKey = "TransactionVehicleSession";

// The longest text taken as a vehicle session: tessard's are 32 characters.
constexpr std::size_t longestVehicleSession = 128;

// The member `key` of `entry`: decimal digits only, at most `maximum`.
std::uint64_t number(const ptree& entry, const char* key, std::uint64_t maximum)
{
    // A missing member throws here too, and load() catches that like the exceptions thrown below.
    const std::string text = entry.get<std::string>(key);
    // At most 19 digits keeps strtoull from overflowing: 9999999999999999999 still fits 64 bits,
    // and INT64_MAX itself has 19 digits. The digit check also refuses a sign, which strtoull
    // would accept.
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
        throw std::invalid_argument(std::string(key) + " '" + text + "' is no number");
    const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    if (value > maximum)
        throw std::out_of_range(std::string(key) + " '" + text + "' is out of range");
    return value;
}

// The text member `key` of `entry`, "" when it is not there; one that holds
// more than a text, or is longer than a vehicle session can be, is invalid.
std::string text(const ptree& entry, const char* key)
{
    const auto found = entry.get_child_optional(key);
    if (!found)
        return {};
    // Child nodes mean that the member is an object or array instead of a text.
    if (!found->empty() || found->data().size() > longestVehicleSession)
        throw std::invalid_argument(std::string(key) + " is no vehicle session");
    return found->data();
}

}  // namespace

std::string sessionsFilePath()
{
    const char* directory = std::getenv("STATE_DIRECTORY");
    return std::string(directory ? directory : "/var/lib/evse/morvend") + "/sessions.json";
}

SessionStore::SessionStore(std::string filePath, framework::TimerTask* timers, WallClock clock)
    : filePath_(std::move(filePath)), timers_(timers), clock_(std::move(clock))
{
    auto write = [this] { return this->write(); };
    const auto first = framework::DelayedSave::CountFrom::FirstChange;
    writes_ = timers ? std::make_unique<framework::DelayedSave>(write, std::chrono::milliseconds(0), first, *timers)
                     : std::make_unique<framework::DelayedSave>(write, std::chrono::milliseconds(0), first);
    writes_->setBackoff(framework::DelayedSave::restartStateBackoff());
    load();
}

SessionStore::~SessionStore()
{
    // The periodic timer exists only if stampStillRunning() started it; its callback uses this
    // object.
    if (stillRunning_)
        stillRunning_->stop();
}

void SessionStore::load()
{
    struct stat status {};
    // Taken before reading, as errno must be looked at before another call changes it. Any failure
    // but a missing file goes on to read_json, whose exception is then logged as a failed load.
    const bool statted = ::stat(filePath_.c_str(), &status) == 0;
    if (!statted && errno == ENOENT) {
        WALLBOX_LOG(6, "No stored sessions '%s' yet", filePath_.c_str());
        return;
    }
    try {
        ptree document;
        boost::property_tree::read_json(filePath_, document);
        const bool earlierBoot = !framework::isCurrentBoot(document.get<std::string>(bootKey, ""));
        // Written before the stamp was kept: the last write is the last
        // sign of life.
        const std::int64_t lastKnownRunning =
            document.count(runningKey) != 0 ? static_cast<std::int64_t>(number(document, runningKey, INT64_MAX))
                                            : (statted ? static_cast<std::int64_t>(status.st_mtime) : 0);
        for (const auto& entry : document.get_child(listKey)) {
            const ptree& values = entry.second;
            const framework::ConnectorId connector(static_cast<std::uint32_t>(number(values, "PowerBoard", UINT32_MAX)),
                                                   static_cast<std::uint32_t>(number(values, "Connector", UINT32_MAX)));
            StoredSession session;
            session.chargingSessionStatus = static_cast<std::uint32_t>(number(values, "ChargingSessionStatus", 1));
            session.transaction.status = static_cast<std::uint32_t>(number(values, "TransactionStatus", 1));
            session.transaction.startTime_s = static_cast<std::int64_t>(number(values, "TransactionStartTime", INT64_MAX));
            session.transaction.stopTime_s = static_cast<std::int64_t>(number(values, "TransactionStopTime", INT64_MAX));
            // Written before transactions kept their vehicle: none known.
            session.transaction.vehicleSession = text(values, vehicleSessionKey);
            session.earlierBoot = earlierBoot;
            session.lastKnownRunning_s = lastKnownRunning;
            // Stored only after every member was parsed, so an invalid entry leaves nothing half
            // filled. A ChargingSessionStatus of 2, for example, throws and also ends the loop, so
            // later entries are not read. Of two entries for one connector the later one stands.
            sessions_[connector] = session;
            if (session.inProgress())
                WALLBOX_LOG(6, "Stored session of PB %u connector %u: ChargingSessionStatus %u, TransactionStatus %u "
                               "(since %lld)%s",
                            connector.powerBoard, connector.connector, session.chargingSessionStatus,
                            session.transaction.status, static_cast<long long>(session.transaction.startTime_s),
                            earlierBoot ? ", from before the device restarted" : "");
        }
    } catch (const std::exception& e) {
        WALLBOX_LOG(3, "Failed to load stored sessions '%s': %s", filePath_.c_str(), e.what());
    }
}

std::optional<StoredSession> SessionStore::find(const framework::ConnectorId& connector) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = sessions_.find(connector);
    if (found == sessions_.end())
        return std::nullopt;
    return found->second;
}

void SessionStore::stampStillRunning(std::chrono::milliseconds period)
{
    // A second call changes nothing: the first period stays.
    if (!timers_ || stillRunning_)
        return;
    stillRunning_ = std::make_shared<framework::Timer>([this] { noteStillRunning(); },
                                                       static_cast<int>(period.count()));
    timers_->startPeriodicTimer(stillRunning_);
}

void SessionStore::noteStillRunning()
{
    if (transactionRuns())
        writes_->saveChange();
}

bool SessionStore::transactionRuns() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [id, kept] : sessions_) {
        // Entries of an earlier boot do not count, as write() leaves them out and a stamp would
        // serve nothing.
        if (!kept.earlierBoot && kept.transaction.status == 1)
            return true;
    }
    return false;
}

std::int64_t SessionStore::now_s() const
{
    const auto now = clock_ ? clock_() : std::chrono::system_clock::now();
    return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
}

void SessionStore::save(const framework::ConnectorId& connector, const StoredSession& session)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A connector not seen before gets a default entry here, so a first session equal to the
        // defaults counts as no change and causes no write.
        StoredSession& stored = sessions_[connector];
        // The comparison ignores earlierBoot, hence the second test: equal values from an earlier
        // boot must still be written, now as this boot's.
        if (stored == session && !stored.earlierBoot)
            return;
        stored = session;
        // The copy above also took the caller's flag; left set, it would make write() skip the
        // entry.
        stored.earlierBoot = false;
    }
    // Called after the lock is released: write() locks the same non-recursive mutex and would
    // deadlock if it ran within this call.
    writes_->saveChange();
}

framework::DelayedSave::Outcome SessionStore::write()
{
    ptree document;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ptree list;
        for (const auto& [id, kept] : sessions_) {
            // An earlier boot's entry that no machine has replaced yet is
            // not stamped with this boot: it would be taken up at the next
            // start.
            if (kept.earlierBoot)
                continue;
            ptree entry;
            entry.put("PowerBoard", std::to_string(id.powerBoard));
            entry.put("Connector", std::to_string(id.connector));
            entry.put("ChargingSessionStatus", std::to_string(kept.chargingSessionStatus));
            entry.put("TransactionStatus", std::to_string(kept.transaction.status));
            entry.put("TransactionStartTime", std::to_string(kept.transaction.startTime_s));
            entry.put("TransactionStopTime", std::to_string(kept.transaction.stopTime_s));
            entry.put(vehicleSessionKey, kept.transaction.vehicleSession);
            list.push_back({"", entry});
        }
        document.put(bootKey, framework::currentBootId());
        // Taken at each attempt, so a retry carries its own time and the sessions as they are
        // then, not those of the failed write.
        document.put(runningKey, std::to_string(now_s()));
        document.add_child(listKey, list);
    }
    std::ostringstream text;
    try {
        boost::property_tree::write_json(text, document, true);
    } catch (const boost::property_tree::ptree_error& e) {
        failures_.failed(filePath_, e.what());
        return framework::DelayedSave::Outcome::Failed;
    }
    // Outside the lock, so that a slow disk does not block save() in an event cycle. An empty
    // string means success.
    const std::string error = framework::configuration::writeFileAtomically(filePath_, text.str());
    if (!error.empty()) {
        failures_.failed(filePath_, error);
        return framework::DelayedSave::Outcome::Failed;
    }
    failures_.written(filePath_);
    return framework::DelayedSave::Outcome::Written;
}

}  // namespace morvend
