#include "tessard/src/setup/VehicleSession.hpp"

#include "framework/Logger.hpp"
#include "framework/configuration/AtomicFile.hpp"
#include "framework/configuration/RegularFile.hpp"

#include <glibmm/checksum.h>
#include <json/reader.h>
#include <json/writer.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <random>
#include <system_error>
#include <sstream>
#include <utility>

namespace PowerBoardManager {

namespace {

constexpr const char* bootIdKey = "BootId";
constexpr const char* epochKey = "Epoch";
constexpr const char* plugCyclesKey = "PlugCycles";
constexpr const char* vehicleKey = "Vehicle";
constexpr const char* boardClockKey = "BoardClock";
constexpr const char* chargerOnForKey = "ChargerOnFor";
constexpr const char* carriedKey = "Carried";
constexpr const char* carriedForKey = "CarriedFor";
constexpr const char* currentLimitKey = "CurrentLimit";
// The highest current limit a board takes (the largest current of the
// board's settings); a limit below the least a board charges with is sent
// as 0, so 0 is the lowest.
constexpr std::int32_t highestCurrentLimit_mA = 80000;

// Bytes of the digest that make the identity.
constexpr std::size_t identityBytes = 16;

// A random stand-in for a boot id that is not known: what this start
// identifies is never taken for what another start did.
std::string randomNonce()
{
    std::random_device random;
    std::string nonce;
    for (std::size_t i = 0; i < identityBytes; ++i) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned>(random() & 0xffu));
        nonce += digits;
    }
    return nonce;
}

// Whether `stored` is a record of this boot (or of this start: `ownRecord`).
bool sameBoot(const std::optional<VehicleSession::Record>& stored, const std::string& bootId, bool ownRecord)
{
    return stored && (ownRecord || (!bootId.empty() && stored->bootId == bootId));
}

// Whether the epoch moves from a count series to the next: the count went
// down (a reset or replaced board), or it appeared or vanished.
bool newSeries(const std::optional<std::uint64_t>& before, const std::optional<std::uint64_t>& now)
{
    return before.has_value() != now.has_value() || (before && now && *now < *before);
}

// Whether `now` begins a new count series after `stored`: the count went
// down, appeared or vanished, or the board has started anew (or may have).
bool seriesMoves(const VehicleSession::Record& stored, const VehicleSession::BoardNow& now)
{
    return newSeries(stored.plugCycles, now.plugCycles) || !now.startedAnew.empty() ||
           !now.mayHaveStartedAnew.empty();
}

// The identity that the numbers of `record` make for `boot`.
std::string madeIdentity(const std::string& boot, const VehicleSession::Record& record)
{
    std::string n = "-";
    if (record.plugCycles)
        n = std::to_string(*record.plugCycles + (record.vehicle ? 0 : 1));
    const std::string digest = Glib::Checksum::compute_checksum(
        Glib::Checksum::CHECKSUM_SHA256, boot + "/" + std::to_string(record.epoch) + "/" + n);
    return digest.substr(0, 2 * identityBytes);
}

long long milliseconds(std::chrono::milliseconds duration) { return static_cast<long long>(duration.count()); }
long long milliseconds(std::chrono::steady_clock::duration duration)
{
    return milliseconds(std::chrono::duration_cast<std::chrono::milliseconds>(duration));
}

std::string countText(const std::optional<std::uint64_t>& plugCycles)
{
    return plugCycles ? std::to_string(*plugCycles) : std::string("none");
}

}  // namespace

std::uint64_t VehicleSession::randomEpoch()
{
    // 62 bits: any JSON reader keeps them. An epoch that no earlier start
    // can have used, whether or not that start could store it.
    std::random_device random;
    const std::uint64_t high = random();
    const std::uint64_t low = random();
    return ((high << 32) | low) & ((std::uint64_t(1) << 62) - 1);
}

std::string VehicleSession::identity(const std::string& boot, const Record& record)
{
    const std::string made = madeIdentity(boot, record);
    return !record.carried.empty() && made == record.carriedFor ? record.carried : made;
}

VehicleSession::Record VehicleSession::next(const std::optional<Record>& stored, const std::string& bootId,
                                            const BoardNow& now, bool ownRecord, const FreshEpoch& fresh)
{
    Record record;
    record.bootId = bootId;
    record.plugCycles = now.plugCycles;
    if (!sameBoot(stored, bootId, ownRecord)) {
        // An earlier start of this boot may have published identities that
        // no record holds now (a record lost, or never written): only a
        // series no start can have used is sure not to make them again.
        record.epoch = fresh();
        // A status without a vehicle, then the count: the connector awaits
        // the next plug-in.
        record.vehicle = !(now.plugCycles && !now.vehicle);
        return record;
    }
    record.boardClock = stored->boardClock;
    record.chargerOnFor = stored->chargerOnFor;
    record.currentLimit = stored->currentLimit;
    const bool moves = seriesMoves(*stored, now);
    record.epoch = moves ? fresh() : stored->epoch;
    if (!moves) {
        // It applies for as long as the numbers make what it stands for.
        record.carried = stored->carried;
        record.carriedFor = stored->carriedFor;
    }
    // The count was read after the EVSE status: a vehicle may have come in
    // between, unless the count is the one read before a reading showed the
    // connector empty (no plug-in since). A status without a vehicle
    // followed by the same count is such a reading: the car of that count
    // has left.
    const bool sameCount = !moves && stored->plugCycles == now.plugCycles;
    if (sameCount && now.plugCycles && !now.vehicle)
        record.vehicle = false;
    else
        record.vehicle = !sameCount || stored->vehicle;
    return record;
}

VehicleSession::Verdict VehicleSession::judge(const std::optional<Record>& stored, const std::string& bootId,
                                              const BoardNow& now, bool ownRecord, const std::string& boot)
{
    // Nothing to end without a vehicle and with the charger off.
    if (!now.vehicle && !now.chargerOn)
        return {};
    Verdict ends{true, {}};
    if (!sameBoot(stored, bootId, ownRecord)) {
        // Nothing of an earlier boot goes on, nor what cannot be told from one.
        ends.reason = !stored          ? "no readable record of the charge before this start"
                      : bootId.empty() ? "this boot's id is not known"
                                       : "the device has started anew (another boot)";
        return ends;
    }
    if (!now.startedAnew.empty()) {
        ends.reason = "the PowerBoard has started anew (" + now.startedAnew + ")";
        return ends;
    }
    if (!now.mayHaveStartedAnew.empty()) {
        ends.reason = "whether the PowerBoard has started anew cannot be told (" + now.mayHaveStartedAnew + ")";
        return ends;
    }
    const std::string& madeWith = boot.empty() ? bootId : boot;
    const std::string identityNow = identity(madeWith, next(stored, bootId, now, ownRecord));
    if (identityNow == identity(madeWith, *stored)) {
        // The same plug-in: it goes on, unless the charger is on for another
        // one (switched on for the car before, and the switch-off was lost).
        if (!now.chargerOn || stored->chargerOnFor.empty() || stored->chargerOnFor == identityNow)
            return {};
        ends.reason = "the charger was switched on for another vehicle session than the one at the connector";
        return ends;
    }
    if (!stored->plugCycles)
        ends.reason = "the PowerBoard's plug-cycle count before this start is not known";
    else if (!now.plugCycles)
        ends.reason = "the PowerBoard reports no plug-cycle count now";
    else if (*now.plugCycles < *stored->plugCycles)
        ends.reason = "the PowerBoard's plug-cycle count went down from " + countText(stored->plugCycles) + " to " +
                      countText(now.plugCycles) + " (a reset or replaced board)";
    else if (now.vehicle)
        ends.reason = "the PowerBoard's plug-cycle count is " + countText(now.plugCycles) + ", not " +
                      std::to_string(*stored->plugCycles + (stored->vehicle ? 0 : 1)) +
                      " as before: another vehicle came while tessard was away";
    else
        ends.reason = "the vehicle of the charge before has left the connector";
    return ends;
}

VehicleSession::VehicleSession(std::string path, std::string bootId, std::string earlierPath, FreshEpoch fresh)
    : path_(std::move(path)),
      earlierPath_(std::move(earlierPath)),
      bootId_(std::move(bootId)),
      boot_(bootId_.empty() ? randomNonce() : bootId_),
      fresh_(fresh ? std::move(fresh) : FreshEpoch(randomEpoch))
{
    bool absent = false;
    record_ = load(path_, absent);
    // Where an earlier version kept it: an update within the boot.
    if (absent && !earlierPath_.empty())
        record_ = load(earlierPath_, absent);
}

std::optional<VehicleSession::Record> VehicleSession::load(const std::string& path, bool& absent) const
{
    std::string error;
    const std::optional<std::string> content = framework::configuration::readRegularFile(path, error);
    absent = !content && error.empty();
    if (absent) {
        WALLBOX_LOG(LOG_DEBUG, "No record of the charge before in %s", path.c_str());
        return std::nullopt;
    }
    if (!content) {
        WALLBOX_LOG(LOG_WARNING, "Record of the charge before %s cannot be read (%s): it counts as none",
                    path.c_str(), error.c_str());
        return std::nullopt;
    }
    std::istringstream in(*content);
    auto record = parse(in);
    if (!record)
        WALLBOX_LOG(LOG_WARNING, "Record of the charge before %s holds no record: it counts as none", path.c_str());
    return record;
}

VehicleSession::Verdict VehicleSession::atSetUp(const BoardNow& now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A set-up in service (a board that started anew) has had its readings
    // followed, a reset among them decided; after a start or a lost link
    // what the board shows is judged here as a whole.
    if (outOfSight_) {
        pendingReset_.reset();
        rebase_ = false;
        presence_ = false;
    }
    outOfSight_ = false;
    // The set-up's readings are readings like any other: the vehicle a reset
    // later in service must have been read right before it, and the count.
    const Clock::time_point at = Clock::now();
    silence_ = Clock::duration();
    notePresenceLocked(now.vehicle, at, Clock::duration());
    countAt_ = at;
    // The set-up read the EVSE status before the count: a vehicle there is counted.
    vehicle_ = now.vehicle;
    vehicleCounted_ = now.vehicle;
    // A set-up after a lost link follows the record of this start.
    const bool ownRecord = !identity_.empty();
    const Verdict verdict = judge(record_, bootId_, now, ownRecord, boot_);
    if (verdict.endsCharge)
        WALLBOX_LOG(LOG_NOTICE, "Charge at the connector not taken up: %s. The charger is to be switched off; %s",
                    verdict.reason.c_str(),
                    now.vehicle ? "the vehicle waits for an authorisation of its own"
                                : "it stays off until gatewarden's authorisation is read");
    else if (now.vehicle && !now.plugCycles)
        WALLBOX_LOG(LOG_INFO, "The PowerBoard reports no plug-cycle count: the vehicle at the connector is taken for "
                              "the one before");
    if (!now.startedAnew.empty() && verdict.reason.empty())
        WALLBOX_LOG(LOG_INFO, "The PowerBoard has started anew (%s): the vehicle that comes next counts as another "
                              "one",
                    now.startedAnew.c_str());
    else if (!now.mayHaveStartedAnew.empty() && verdict.reason.empty() && sameBoot(record_, bootId_, ownRecord))
        WALLBOX_LOG(LOG_INFO, "Whether the PowerBoard has started anew cannot be told (%s): the vehicle that comes "
                              "next counts as another one",
                    now.mayHaveStartedAnew.c_str());
    Record made = next(record_, bootId_, now, ownRecord, fresh_);
    // What this start wants of the board's limit, also in a record that
    // begins here.
    if (currentLimit_)
        made.currentLimit = currentLimit_;
    changeLocked(made);
    return verdict;
}

VehicleSession::Verdict VehicleSession::preview(const BoardNow& now) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return judge(record_, bootId_, now, !identity_.empty(), boot_);
}

bool VehicleSession::onPilotState(std::int32_t pilot, Clock::time_point at)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (outOfSight_ || !record_)
        return false;
    const bool vehicle = pilot == 1 || pilot == 2;  // connected, ready
    // The board's silence since the reading before, up to the bound: a
    // longer one is no board deaf as it starts anew, and a car may have
    // left and another come within it.
    const Clock::duration silence = std::exchange(silence_, Clock::duration());
    notePresenceLocked(vehicle, at, silence <= silenceBound_ ? silence : Clock::duration());
    bool changed = false;
    if (vehicle) {
        vehicle_ = true;
    } else if (pilot == 0) {
        vehicle_ = false;
        vehicleCounted_ = false;
        // The count read before this reading was one without a vehicle.
        if (record_->plugCycles && record_->vehicle) {
            Record left = *record_;
            left.vehicle = false;
            changed = changeLocked(left);
        }
    }
    // Any other value is no reading of the connector.
    if (pendingReset_)
        changed = decideResetLocked(at) || changed;
    return changed;
}

bool VehicleSession::onReset(const std::string& evidence, Clock::time_point since)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (outOfSight_ || !record_)
        return false;
    // Evidence whose window began before the last decision may show that
    // reset again.
    if (since < resetDecidedAt_)
        return false;
    // Of two, the earlier window: the vehicle must have been read before it.
    if (!pendingReset_ || since < pendingReset_->since)
        pendingReset_ = PendingReset{evidence, since};
    return true;
}

void VehicleSession::notePresenceLocked(bool vehicle, Clock::time_point at, Clock::duration leftOut)
{
    // An unbroken run of readings that showed a vehicle, none farther from
    // the one before than the bridge once the board's silence left out.
    const Clock::duration gap = at - presenceLast_ - leftOut;
    if (vehicle && presence_ && gap <= resetBridge_) {
        presenceGap_ = std::max(presenceGap_, gap);
        presenceSamples_.push_back({at, gap, leftOut});
        if (presenceSamples_.size() > presenceSamplesKept)
            presenceSamples_.pop_front();
    } else if (vehicle) {
        presenceBroken_.reset();
        if (presence_)
            presenceBroken_ = std::make_pair(gap, leftOut);
        presenceSince_ = at;
        presenceGap_ = Clock::duration();
        presenceSamples_.clear();
    }
    presence_ = vehicle;
    presenceLast_ = at;
}

bool VehicleSession::decideResetLocked(Clock::time_point at)
{
    const PendingReset reset = *std::exchange(pendingReset_, std::nullopt);
    resetDecidedAt_ = at;
    // Read right before the reset and right after it, with no gap longer
    // than the bridge: no other car can have taken its place.
    const bool bridged = presence_ && presenceSince_ <= reset.since;
    Record changed = *record_;
    changed.epoch = fresh_();
    // The identity the series goes on with: the vehicle's own, or a new
    // one. It stays while the count that the board reports next is taken
    // as the series' base (rebase_).
    changed.carried = bridged ? identity_ : madeIdentity(boot_, changed);
    changed.carriedFor = madeIdentity(boot_, changed);
    rebase_ = changed.plugCycles.has_value();
    // The count may have shown another vehicle in place of the one before
    // since the reset's window began: the vehicle that goes on is that one.
    // What the readings since the reset's window began showed: their
    // longest gap and the board's silence left out of their gaps, against
    // the bridge. (Should the samples no longer reach back to the window,
    // the longest gap of the whole run stands for it.)
    Clock::duration gapSince{};
    Clock::duration leftOutSince{};
    for (const PresenceSample& sample : presenceSamples_) {
        if (sample.at <= reset.since)
            continue;
        gapSince = std::max(gapSince, sample.gap);
        leftOutSince += sample.leftOut;
    }
    if (presenceSamples_.size() == presenceSamplesKept && presenceSamples_.front().at > reset.since)
        gapSince = presenceGap_;
    const std::string apart = "never more than " + std::to_string(milliseconds(gapSince)) + " ms apart, " +
                              std::to_string(milliseconds(leftOutSince)) +
                              " ms of the board's silence left out (the reset bridge: " +
                              std::to_string(milliseconds(resetBridge_)) + " ms)";
    std::string broken;
    if (presenceBroken_)
        broken = " (the readings " + std::to_string(milliseconds(presenceBroken_->first)) + " ms apart, " +
                 std::to_string(milliseconds(presenceBroken_->second)) + " ms of the board's silence left out)";
    if (bridged && anotherByCountAt_ && *anotherByCountAt_ >= reset.since)
        WALLBOX_LOG(LOG_INFO,
                    "The PowerBoard has started anew (%s) with a vehicle read at the connector right before and "
                    "after it, %s: the vehicle its plug-cycle count showed in place of the one before goes on as "
                    "that one",
                    reset.evidence.c_str(), apart.c_str());
    else if (bridged)
        WALLBOX_LOG(LOG_INFO,
                    "The PowerBoard has started anew (%s) with a vehicle read at the connector right before and "
                    "after it, %s: the same vehicle, its session goes on",
                    reset.evidence.c_str(), apart.c_str());
    else if (presence_)
        WALLBOX_LOG(LOG_NOTICE,
                    "Charge at the connector ended: the PowerBoard has started anew (%s), and the readings do not "
                    "show a vehicle at the connector right before and after it within %lld ms%s: the vehicle there "
                    "counts as another one. The charger is to be switched off; the vehicle waits for an authorisation of "
                    "its own",
                    reset.evidence.c_str(), milliseconds(resetBridge_), broken.c_str());
    else
        WALLBOX_LOG(LOG_INFO, "The PowerBoard has started anew (%s): the vehicle that comes next counts as another "
                              "one",
                    reset.evidence.c_str());
    return changeLocked(changed);
}

void VehicleSession::onBoardSilence(Clock::duration silence)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (silence > Clock::duration())
        silence_ += silence;
}

void VehicleSession::setResetBridge(std::chrono::milliseconds bridge, std::chrono::milliseconds silenceBound)
{
    std::lock_guard<std::mutex> lock(mutex_);
    resetBridge_ = bridge;
    silenceBound_ = silenceBound;
}

bool VehicleSession::inSight() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return !outOfSight_;
}

std::optional<std::uint64_t> VehicleSession::plugCycles() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return record_ ? record_->plugCycles : std::nullopt;
}

bool VehicleSession::onPlugCycles(std::optional<std::uint64_t> count, Clock::time_point at, bool* resetSeen)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (outOfSight_ || !record_)
        return false;
    const Clock::time_point countedBefore = std::exchange(countAt_, at);
    const bool counted = std::exchange(vehicleCounted_, vehicle_);
    const std::optional<std::uint64_t> before = record_->plugCycles;
    const bool down = count && before && *count < *before;
    // The first count of a series begun by a reset: where the board's count
    // stands now, if it did not move up, is the same plug-in.
    if (std::exchange(rebase_, false) && count && before && *count <= *before) {
        Record rebased = *record_;
        rebased.plugCycles = count;
        if (!rebased.carried.empty() && rebased.carriedFor == madeIdentity(boot_, *record_))
            rebased.carriedFor = madeIdentity(boot_, rebased);
        return changeLocked(rebased);
    }
    if (before == count)
        return false;
    if (down) {
        // Only a board that started anew counts down: a reset, whose next
        // EVSE status reading decides what becomes of the vehicle there;
        // the count read after that is the new series' base.
        if (!pendingReset_)
            pendingReset_ = PendingReset{"its plug-cycle count went down from " + countText(before) + " to " +
                                             countText(count),
                                         countedBefore};
        if (resetSeen)
            *resetSeen = true;
        return false;
    }
    Record changed = *record_;
    changed.plugCycles = count;
    changed.vehicle = true;
    if (newSeries(before, count)) {
        changed.epoch = fresh_();
        WALLBOX_LOG(LOG_INFO, "The PowerBoard's plug-cycle count is %s, before it was %s: the vehicle at the "
                              "connector counts as another one",
                    countText(count).c_str(), countText(before).c_str());
    } else if (vehicle_ && (counted || *count > *before + 1)) {
        // A vehicle counted before has been there all along, yet the count
        // moved: it left and another came between two readings.
        anotherByCountAt_ = at;
        WALLBOX_LOG(LOG_NOTICE,
                    "Charge at the connector ended: the PowerBoard's plug-cycle count is %llu, not %llu as before, "
                    "and no reading showed the connector without a vehicle: another vehicle took the place of the "
                    "one before. The charger is to be switched off; the vehicle waits for an authorisation of its own",
                    static_cast<unsigned long long>(*count), static_cast<unsigned long long>(*before));
    }
    return changeLocked(changed);
}

bool VehicleSession::wantsCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return !outOfSight_ && record_ && record_->plugCycles && vehicle_ && !vehicleCounted_;
}

void VehicleSession::onBoardOutOfSight()
{
    std::lock_guard<std::mutex> lock(mutex_);
    outOfSight_ = true;
}

std::string VehicleSession::current() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return identity_;
}

VehicleSession::Now VehicleSession::now() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A board without a count has nothing more to confirm a vehicle with.
    const bool counted = vehicleCounted_ || (record_ && !record_->plugCycles);
    return {identity_, !outOfSight_ && vehicle_ && counted};
}

template <typename Value>
void VehicleSession::noteLocked(Value Record::*field, const Value& value)
{
    if (!record_ || (*record_).*field == value)
        return;
    Record changed = *record_;
    changed.*field = value;
    changeLocked(changed);
}

void VehicleSession::noteChargerOnFor(const std::string& identity)
{
    std::lock_guard<std::mutex> lock(mutex_);
    noteLocked(&Record::chargerOnFor, identity);
}

void VehicleSession::noteBoardClock(std::optional<std::uint64_t> floor_s)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (floor_s)
        noteLocked(&Record::boardClock, floor_s);
}

template <typename Value>
std::optional<Value> VehicleSession::ofThisBoot(std::optional<Value> Record::*field) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return sameBoot(record_, bootId_, false) ? (*record_).*field : std::nullopt;
}

std::optional<std::uint64_t> VehicleSession::boardClockOfThisBoot() const { return ofThisBoot(&Record::boardClock); }

void VehicleSession::noteCurrentLimit(std::int32_t limit_mA)
{
    std::lock_guard<std::mutex> lock(mutex_);
    currentLimit_ = limit_mA;
    noteLocked(&Record::currentLimit, currentLimit_);
}

std::optional<std::int32_t> VehicleSession::currentLimitOfThisBoot() const { return ofThisBoot(&Record::currentLimit); }

void VehicleSession::retryStore()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (behind_ || !record_) {
        saveLocked();
        return;
    }
    if (!written_)
        return;
    // A record removed or changed by another hand would let the next start
    // take the vehicle for another one, or worse: it is written again.
    std::string error;
    const std::optional<std::string> content = framework::configuration::readRegularFile(path_, error);
    if (content && *content == format(*record_))
        return;
    const std::string what = content ? "was changed" : error.empty() ? "was removed" : "cannot be read (" + error + ")";
    WALLBOX_LOG(LOG_WARNING, "Record of the charge in %s %s: writing it again", path_.c_str(), what.c_str());
    saveLocked();
}

std::optional<VehicleSession::Record> VehicleSession::record() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return record_;
}

bool VehicleSession::changeLocked(const Record& changed)
{
    // The first write of a start also brings a file of an older form up to date.
    const bool write = !written_ || behind_ || !record_ || format(*record_) != format(changed);
    record_ = changed;
    const std::string before = std::exchange(identity_, identity(boot_, changed));
    if (write)
        saveLocked();
    return identity_ != before;
}

void VehicleSession::saveLocked()
{
    if (!record_)
        return;
    const std::string error = framework::configuration::writeFileAtomically(path_, format(*record_));
    if (error.empty()) {
        if (behind_)
            WALLBOX_LOG(LOG_INFO, "Record of the charge stored in %s again", path_.c_str());
        behind_ = false;
        written_ = true;
        failuresInARow_ = 0;
        // The record where an earlier version kept it is outdated now.
        if (!earlierPath_.empty() && !std::exchange(earlierRemoved_, true)) {
            std::error_code ignored;
            std::filesystem::remove(earlierPath_, ignored);
        }
        return;
    }
    // Until it is written, a restart takes the vehicle for another one.
    WALLBOX_LOG(failuresInARow_++ == 0 ? LOG_WARNING : LOG_DEBUG, "Cannot store the record of the charge in %s: %s",
                path_.c_str(), error.c_str());
    behind_ = true;
}

std::string VehicleSession::format(const Record& record)
{
    Json::Value object(Json::objectValue);
    object[bootIdKey] = record.bootId;
    object[epochKey] = Json::UInt64(record.epoch);
    if (record.plugCycles)
        object[plugCyclesKey] = Json::UInt64(*record.plugCycles);
    object[vehicleKey] = record.vehicle;
    if (record.boardClock)
        object[boardClockKey] = Json::UInt64(*record.boardClock);
    if (!record.chargerOnFor.empty())
        object[chargerOnForKey] = record.chargerOnFor;
    if (!record.carried.empty()) {
        object[carriedKey] = record.carried;
        object[carriedForKey] = record.carriedFor;
    }
    if (record.currentLimit)
        object[currentLimitKey] = Json::Int(*record.currentLimit);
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
    const Json::Value& epoch = parsed[epochKey];
    const Json::Value& plugCycles = parsed[plugCyclesKey];
    const Json::Value& vehicle = parsed[vehicleKey];
    const Json::Value& boardClock = parsed[boardClockKey];
    const Json::Value& chargerOnFor = parsed[chargerOnForKey];
    const Json::Value& carried = parsed[carriedKey];
    const Json::Value& carriedFor = parsed[carriedForKey];
    const Json::Value& currentLimit = parsed[currentLimitKey];
    if (!bootId.isString() || (!epoch.isNull() && !epoch.isUInt64()) ||
        (!plugCycles.isNull() && !plugCycles.isUInt64()) || (!vehicle.isNull() && !vehicle.isBool()) ||
        (!boardClock.isNull() && !boardClock.isUInt64()) || (!chargerOnFor.isNull() && !chargerOnFor.isString()) ||
        (!carried.isNull() && !carried.isString()) || (!carriedFor.isNull() && !carriedFor.isString()) ||
        carried.isNull() != carriedFor.isNull() || (!currentLimit.isNull() && !currentLimit.isInt()))
        return std::nullopt;
    // A limit no board takes is damage, not a limit wanted before.
    if (!currentLimit.isNull() && (currentLimit.asInt() < 0 || currentLimit.asInt() > highestCurrentLimit_mA))
        return std::nullopt;
    Record record;
    record.bootId = bootId.asString();
    if (!epoch.isNull())
        record.epoch = epoch.asUInt64();
    if (!plugCycles.isNull())
        record.plugCycles = plugCycles.asUInt64();
    // An older record does not say: a vehicle may have been there, so only
    // the same count is the same vehicle, as it was then.
    record.vehicle = !vehicle.isBool() || vehicle.asBool();
    if (!boardClock.isNull())
        record.boardClock = boardClock.asUInt64();
    if (!chargerOnFor.isNull())
        record.chargerOnFor = chargerOnFor.asString();
    if (!carried.isNull()) {
        record.carried = carried.asString();
        record.carriedFor = carriedFor.asString();
    }
    if (!currentLimit.isNull())
        record.currentLimit = currentLimit.asInt();
    return record;
}

}  // namespace PowerBoardManager
