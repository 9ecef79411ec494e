#include "tessard/src/setup/VehicleSession.hpp"

#include "framework/Logger.hpp"
#include "framework/configuration/AtomicFile.hpp"

#include <json/reader.h>
#include <json/writer.h>

#include <cerrno>
#include <exception>
#include <sstream>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace PowerBoardManager {

namespace {

constexpr const char* bootIdKey = "BootId";
constexpr const char* plugCyclesKey = "PlugCycles";
constexpr const char* vehicleKey = "Vehicle";
constexpr const char* vehicleWaitsKey = "VehicleWaits";
constexpr const char* sessionTagKey = "SessionTagSha256";

constexpr const char* endsText = "The charger is switched off; the vehicle waits for an authorisation of its own";

// The content of the regular file at `path`. A file that is not a regular
// one (a FIFO, a device, a directory) is not read, so that nothing at its
// place can hold tessard's start; nor is a file that cannot be opened.
// `error` says why (empty: there is no file).
std::optional<std::string> readRegularFile(const std::string& path, std::string& error)
{
    struct Descriptor {
        const int fd;
        ~Descriptor()
        {
            if (fd >= 0)
                ::close(fd);
        }
    } const opened{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    const int fd = opened.fd;
    if (fd < 0) {
        if (errno != ENOENT)
            error = std::generic_category().message(errno);
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        error = std::generic_category().message(errno);
        return std::nullopt;
    }
    if (!S_ISREG(info.st_mode)) {
        error = "not a regular file";
        return std::nullopt;
    }
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got == 0)
            return content;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            error = std::generic_category().message(errno);
            return std::nullopt;
        }
        content.append(buffer, static_cast<std::size_t>(got));
    }
}

VehicleSession::Verdict ends(bool vehicle, std::string reason)
{
    VehicleSession::Verdict verdict;
    verdict.endsCharge = true;
    verdict.vehicleWaits = vehicle;
    verdict.reason = std::move(reason);
    return verdict;
}

}  // namespace

VehicleSession::Verdict VehicleSession::judge(const std::optional<Record>& stored, const std::string& bootId,
                                              const BoardNow& now)
{
    // Nothing of an earlier boot goes on, nor what cannot be told from one:
    // a charger that is on, or a vehicle, belongs to a session that is over.
    const bool earlierCharge = now.vehicle || now.chargerOn;
    if (!stored || bootId.empty() || stored->bootId != bootId) {
        if (!earlierCharge)
            return {};
        return ends(now.vehicle, !stored          ? "no readable record of the charge before this start"
                                 : bootId.empty() ? "this boot's id is not known"
                                                  : "the device has started anew (another boot)");
    }
    if (stored->vehicleWaits)
        return ends(true, "the authorisation of the session before has not been seen to end yet");
    if (!now.vehicle || !now.plugCycles)
        return {};  // no vehicle to tell, or nothing to tell it by
    if (!stored->plugCycles)
        return ends(true, "the PowerBoard's plug-cycle count before this start is not known");
    const std::uint64_t before = *stored->plugCycles;
    // One plug-in since a moment without a vehicle is the car there now.
    if (*now.plugCycles == before || (!stored->vehicle && *now.plugCycles == before + 1))
        return {};
    return ends(true, "the PowerBoard's plug-cycle count is " + std::to_string(*now.plugCycles) + ", not " +
                          std::to_string(before) + (stored->vehicle ? "" : " or " + std::to_string(before + 1)) +
                          " as before: another vehicle came while tessard was away (or the board was reset)");
}

VehicleSession::VehicleSession(std::string path, std::string bootId, framework::DelayedSave::Now now)
    : path_(std::move(path)),
      bootId_(std::move(bootId)),
      unsaved_([this] { return save(); }, std::chrono::milliseconds(0), framework::DelayedSave::CountFrom::FirstChange,
               std::move(now))
{
    unsaved_.setBackoff(framework::DelayedSave::restartStateBackoff());
    record_ = load();
}

std::optional<VehicleSession::Record> VehicleSession::load() const
{
    std::string error;
    const std::optional<std::string> content = readRegularFile(path_, error);
    if (!content && error.empty()) {
        WALLBOX_LOG(LOG_DEBUG, "No record of the charge before in %s", path_.c_str());
        return std::nullopt;
    }
    if (!content) {
        WALLBOX_LOG(LOG_WARNING, "Record of the charge before %s cannot be read (%s): it counts as none",
                    path_.c_str(), error.c_str());
        return std::nullopt;
    }
    std::istringstream in(*content);
    auto record = parse(in);
    if (!record)
        WALLBOX_LOG(LOG_WARNING, "Record of the charge before %s holds no record: it counts as none", path_.c_str());
    return record;
}

VehicleSession::Verdict VehicleSession::atSetUp(const BoardNow& now)
{
    std::unique_lock<std::mutex> lock(mutex_);
    outOfSight_ = false;
    // Another vehicle found in service and not taken yet waits in the record
    // (VehicleWaits): this verdict ends its charge too.
    swap_ = false;
    // The set-up read the EVSE status before the count: a vehicle there is counted.
    vehicle_ = now.vehicle;
    vehicleCounted_ = now.vehicle;
    const Verdict verdict = judge(record_, bootId_, now);
    if (verdict.endsCharge)
        WALLBOX_LOG(LOG_NOTICE, "Charge at the connector not taken up: %s. The charger is switched off; %s",
                    verdict.reason.c_str(),
                    verdict.vehicleWaits ? "the vehicle waits for an authorisation of its own"
                                         : "it stays off until gatewarden's authorisation is read");
    else if (now.vehicle && !now.plugCycles)
        WALLBOX_LOG(LOG_INFO, "The PowerBoard reports no plug-cycle count: the vehicle at the connector is taken for "
                              "the one before");
    // The count was read after the EVSE status: until a reading without a
    // vehicle follows, a vehicle may have come in between. The tag stays: a
    // hold withdraws the session's before by it.
    const Record next{bootId_, now.plugCycles, verdict.vehicleWaits, true,
                      record_ ? record_->sessionTag : std::nullopt};
    if (!record_ || unsaved_.failuresInARow() != 0 || format(*record_) != format(next)) {
        record_ = next;
        lock.unlock();
        store();
    }
    return verdict;
}

void VehicleSession::onPilotState(std::int32_t pilot)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (outOfSight_ || !record_)
            return;
        if (pilot == 1 || pilot == 2) {  // connected, ready
            vehicle_ = true;
            return;
        }
        if (pilot != 0)
            return;  // no reading of the connector
        vehicle_ = false;
        vehicleCounted_ = false;
        // The count read before this reading was one without a vehicle.
        if (!record_->plugCycles || !record_->vehicle)
            return;
        record_->vehicle = false;
    }
    store();
}

void VehicleSession::onPlugCycles(std::optional<std::uint64_t> count)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (outOfSight_ || !record_)
            return;
        if (record_->plugCycles == count) {
            vehicleCounted_ = vehicle_;
            return;
        }
        const std::optional<std::uint64_t> before = record_->plugCycles;
        // A vehicle counted before has been there all along, yet the count
        // moved: it left and another came between two readings.
        const bool another = before && count && vehicle_ &&
                             (vehicleCounted_ || *count > *before + 1 || *count < *before);
        record_->plugCycles = count;
        record_->vehicle = true;
        vehicleCounted_ = vehicle_;
        if (another) {
            WALLBOX_LOG(LOG_NOTICE,
                        "Charge at the connector ended: the PowerBoard's plug-cycle count is %llu, not %llu as "
                        "before, and no reading showed the connector without a vehicle: another vehicle took the "
                        "place of the one before. %s",
                        static_cast<unsigned long long>(*count), static_cast<unsigned long long>(*before), endsText);
            record_->vehicleWaits = true;
            swap_ = true;
        }
    }
    store();
}

bool VehicleSession::wantsCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return !outOfSight_ && record_ && record_->plugCycles && vehicle_ && !vehicleCounted_;
}

bool VehicleSession::takeSwap()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(swap_, false);
}

void VehicleSession::onBoardOutOfSight()
{
    std::lock_guard<std::mutex> lock(mutex_);
    outOfSight_ = true;
}

void VehicleSession::onVehicleWaitEnded()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!record_ || !record_->vehicleWaits)
            return;
        record_->vehicleWaits = false;
    }
    store();
}

void VehicleSession::onSessionTag(const std::string& digest)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::optional<std::string> tag = digest.empty() ? std::nullopt : std::optional<std::string>(digest);
        if (!record_ || record_->sessionTag == tag)
            return;
        record_->sessionTag = tag;
    }
    store();
}

std::optional<std::string> VehicleSession::sessionTag() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return record_ ? record_->sessionTag : std::nullopt;
}

void VehicleSession::retryStore()
{
    try {
        unsaved_.saveIfDue();
    } catch (const std::exception& error) {
        WALLBOX_LOG(LOG_WARNING, "Storing the record of the charge in %s again failed: %s", path_.c_str(),
                    error.what());
    }
}

std::optional<VehicleSession::Record> VehicleSession::record() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return record_;
}

void VehicleSession::store()
{
    // A failure stays marked: retryStore() writes again after the back-off.
    unsaved_.saveChange();
}

framework::DelayedSave::Outcome VehicleSession::save()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!record_)
        return framework::DelayedSave::Outcome::NothingToWrite;
    const std::string error = framework::configuration::writeFileAtomically(path_, format(*record_));
    // Counts the saves before this one (the outcome of this one is counted
    // once it has returned).
    const bool failedBefore = unsaved_.failuresInARow() != 0;
    if (error.empty()) {
        if (failedBefore)
            WALLBOX_LOG(LOG_INFO, "Record of the charge stored in %s again", path_.c_str());
        return framework::DelayedSave::Outcome::Written;
    }
    // Until it is written, a restart takes the last vehicle for another one.
    WALLBOX_LOG(failedBefore ? LOG_DEBUG : LOG_WARNING, "Cannot store the record of the charge in %s: %s",
                path_.c_str(), error.c_str());
    return framework::DelayedSave::Outcome::Failed;
}

std::string VehicleSession::format(const Record& record)
{
    Json::Value object(Json::objectValue);
    object[bootIdKey] = record.bootId;
    if (record.plugCycles)
        object[plugCyclesKey] = Json::UInt64(*record.plugCycles);
    object[vehicleKey] = record.vehicle;
    object[vehicleWaitsKey] = record.vehicleWaits;
    if (record.sessionTag)
        object[sessionTagKey] = *record.sessionTag;
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return Json::writeString(writer, object) + "\n";
}

std::optional<VehicleSession::Record> VehicleSession::parse(std::istream& in)
{
    Json::Value parsed;
    std::string errors;
    try {
        if (!in || !Json::parseFromStream(Json::CharReaderBuilder(), in, &parsed, &errors) || !parsed.isObject())
            return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;  // the reader's own failures
    }
    const Json::Value& bootId = parsed[bootIdKey];
    const Json::Value& plugCycles = parsed[plugCyclesKey];
    const Json::Value& vehicle = parsed[vehicleKey];
    const Json::Value& vehicleWaits = parsed[vehicleWaitsKey];
    const Json::Value& sessionTag = parsed[sessionTagKey];
    if (!bootId.isString() || (!plugCycles.isNull() && !plugCycles.isUInt64()) ||
        (!vehicle.isNull() && !vehicle.isBool()) || (!vehicleWaits.isNull() && !vehicleWaits.isBool()) ||
        (!sessionTag.isNull() && !sessionTag.isString()))
        return std::nullopt;
    Record record;
    record.bootId = bootId.asString();
    if (!plugCycles.isNull())
        record.plugCycles = plugCycles.asUInt64();
    record.vehicleWaits = vehicleWaits.isBool() && vehicleWaits.asBool();
    // An older record does not say: a vehicle may have been there, so only
    // the same count is the same vehicle, as it was then.
    record.vehicle = !vehicle.isBool() || vehicle.asBool();
    if (sessionTag.isString())
        record.sessionTag = sessionTag.asString();
    return record;
}

}  // namespace PowerBoardManager
