/*
 * Turns each update of a board record or of the configuration into a list of changed key names,
 * while keeping the newest values for readers. An update compares old and new value, stores the
 * new one and copies the callbacks it needs under mutex_, then runs them unlocked. EVSE status and
 * charge information also pass through the reading callback, whose keys join the same list, and
 * EVSE status is queued for the notifier thread as well. Most getters copy their value out through
 * readRecord or readConfiguration. The mutex is not recursive, so nothing that runs under it may
 * call another locking method.
 */
#include "tessard/src/datastore/DataStorageManager.hpp"

#include "tessard/src/datastore/ChangedKeys.hpp"
#include "tessard/src/datastore/RegionTolerances.hpp"

#include <kex/Limits.hpp>
#include "framework/Logger.hpp"

#include <exception>
#include <type_traits>
#include <utility>

namespace PowerBoardManager {

using Kovanta_ChargePlatform::InstallationRegionCode;

DataStorageManager::DataStorageManager() : evseNotifier_("EVSE state notification") {}

DataStorageManager::~DataStorageManager() = default;

// Swaps the slot under the lock, then waits outside it for the old callback to be let go. Waiting
// with mutex_ held would deadlock, because a callback that is still running may itself be reading
// the store.
template <typename Callback>
void DataStorageManager::replace(std::shared_ptr<Reported<Callback>>& slot, Callback callback)
{
    // An empty callable becomes a null slot, so there is no Reported object for a later
    // replacement to wait for.
    auto next = callback ? std::make_shared<Reported<Callback>>(std::move(callback)) : nullptr;
    std::shared_ptr<Reported<Callback>> previous;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        previous = std::exchange(slot, std::move(next));
    }
    if (!previous)
        return;
    // Reports still running hold their own copies; the last one to end
    // releases the callback.
    std::future<void> released = previous->released.get_future();
    // The future has to be taken before this reset, and the reset has to come before the wait:
    // this reference is one of those that keep the object alive, so waiting while holding it would
    // never end. With no report running, the reset itself destroys the object, its destructor
    // fulfils the promise and the wait returns at once.
    previous.reset();
    released.wait();
}

void DataStorageManager::setChangedKeysCallback(ChangedKeysCallback callback)
{
    replace(changedKeysCallback_, std::move(callback));
}

void DataStorageManager::setReadingCallback(ReadingCallback callback)
{
    replace(readingCallback_, std::move(callback));
}

// Unlike replace, this does not wait. A notification that is already queued carries its own copy
// of the previous callback and can still run after this returns, so whatever that callback reaches
// must live until waitForEvseNotifications returns true. With an empty callable, later updates
// queue nothing.
void DataStorageManager::setEvseNotifyCallback(EvseNotifyCallback callback)
{
    std::lock_guard<std::mutex> lock(mutex_);
    evseNotifyCallback_ = std::move(callback);
}

template <typename Record, typename Compare>
void DataStorageManager::replaceRecord(std::optional<Record> PowerBoardData::*record, const Record& now,
                                       const Compare& compare)
{
    // The record type decides at compile time which extra steps are built in: an EVSE status gets
    // the notifier and the reading callback, charge information only the reading callback, and
    // other records neither.
    constexpr bool notifyEvse = std::is_same_v<Record, Kex::EvseStatusExtended>;
    constexpr bool chargeInfo = std::is_same_v<Record, Kex::ChargeInfo>;
    std::vector<std::string> keys;
    ReportedCallbackPtr callback;
    // These shared copies last until the function returns, and a setter waits for them. Neither
    // callback may therefore replace the other one from inside an EVSE status or charge
    // information update: it would wait for a copy held by its own thread.
    ReadingCallbackPtr reading;
    EvseNotifyCallback notify;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto& stored = data_.*record;
        // The comparison has to come before the assignment below, which overwrites the old record.
        // A first record, or the first one after clear(), has nothing to be compared with and
        // leaves the list empty. The comparison runs under the lock and must not call into the
        // store.
        if (stored)
            keys = compare(*stored, now);
        stored = now;
        callback = changedKeysCallback_;
        if constexpr (notifyEvse)
            notify = evseNotifyCallback_;
        if constexpr (notifyEvse || chargeInfo)
            reading = readingCallback_;
    }
    if constexpr (notifyEvse) {
        // The job captures the record by value, because it runs later on another thread, when the
        // caller's record may be gone and data_ may hold a newer one. It is queued even if no key
        // changed.
        if (notify)
            evseNotifier_.post([notify = std::move(notify), now] { notify(now); });
    }
    // The reading's own keys and those its owner derived from it go out in
    // one report.
    std::vector<std::string> derived;
    if constexpr (notifyEvse)
        derived = report(reading, Reading::EvseStatus);
    if constexpr (chargeInfo)
        derived = report(reading, Reading::ChargeInfo);
    // Derived keys are enough for a report on their own: with no changed key in the record and one
    // returned by the reading callback, the list has one entry and is still sent.
    keys.insert(keys.end(), derived.begin(), derived.end());
    report(callback, std::move(keys));
}

void DataStorageManager::report(const ReportedCallbackPtr& callback, std::vector<std::string> keys) const
{
    // An update that changed nothing ends here, so the callback never receives an empty list.
    if (keys.empty() || !callback || !callback->call)
        return;
    // The record is already stored at this point, so a failing callback costs only its report.
    // Catching everything here keeps the exception from reaching the thread that made the update.
    try {
        callback->call(std::move(keys));
    } catch (const std::exception& error) {
        WALLBOX_LOG(LOG_ERR, "Data store: changed-keys callback failed: %s", error.what());
    } catch (...) {
        WALLBOX_LOG(LOG_ERR, "Data store: changed-keys callback failed with an unknown exception");
    }
}

// A missing or failing callback gives an empty list, so replaceRecord goes on and still reports
// the changed keys of the record itself.
std::vector<std::string> DataStorageManager::report(const ReadingCallbackPtr& callback, Reading reading) const
{
    if (!callback || !callback->call)
        return {};
    try {
        return callback->call(reading);
    } catch (const std::exception& error) {
        WALLBOX_LOG(LOG_ERR, "Data store: reading callback failed: %s", error.what());
    } catch (...) {
        WALLBOX_LOG(LOG_ERR, "Data store: reading callback failed with an unknown exception");
    }
    return {};
}

void DataStorageManager::updateVersionInfo(const Kex::VersionInfo& info)
{
    replaceRecord(&PowerBoardData::versionInfo, info, ChangedKeys::versionKeys);
}

void DataStorageManager::updateConfigStatus(const Kex::ConfigStatusExtended& status)
{
    replaceRecord(&PowerBoardData::configStatus, status, ChangedKeys::configKeys);
}

void DataStorageManager::updateEvseStatus(const Kex::EvseStatusExtended& status)
{
    replaceRecord(&PowerBoardData::evseStatus, status, ChangedKeys::evseKeys);
}

void DataStorageManager::updateChargeInfo(const Kex::ChargeInfo& info)
{
    replaceRecord(&PowerBoardData::chargeInfo, info, ChangedKeys::chargeKeys);
}

void DataStorageManager::updateBasicInfo(const Kex::BasicInfo& info)
{
    std::vector<std::string> keys;
    ReportedCallbackPtr callback;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // An absent record is skipped rather than created from this one field. Creating it would
        // make the getters return defaults for values the board has not reported, instead of
        // throwing InvalidData.
        if (auto& version = data_.versionInfo) {
            Kex::VersionInfo now = *version;
            now.kexRevision = info.kexRevision;
            keys = ChangedKeys::versionKeys(*version, now);
            version = std::move(now);
        }
        if (auto& config = data_.configStatus) {
            Kex::ConfigStatusExtended now = *config;
            now.crcIsEnabled = info.crcIsEnabled;
            // These keys are appended to the version keys, so both records end up in one report.
            // If neither record is present, the list stays empty and no callback runs.
            for (auto& key : ChangedKeys::configKeys(*config, now))
                keys.push_back(std::move(key));
            config = std::move(now);
        }
        callback = changedKeysCallback_;
    }
    report(callback, std::move(keys));
}

void DataStorageManager::updateComBoardStatus(const std::set<Kovanta_ChargePlatform::ComBoardStatus>& statuses)
{
    std::vector<std::string> keys;
    ReportedCallbackPtr callback;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (auto& config = data_.configStatus) {
            // Only the flag set differs between the copy and the stored record, so no other field
            // can add a changed key. While the configuration status is absent, the set is dropped.
            Kex::ConfigStatusExtended now = *config;
            now.comBoardStatus = statuses;
            keys = ChangedKeys::configKeys(*config, now);
            config = std::move(now);
        }
        callback = changedKeysCallback_;
    }
    report(callback, std::move(keys));
}

void DataStorageManager::clear()
{
    // The next record of each kind reset here counts as a first one and yields no changed keys of
    // its own. Charge information stays, so its next update is still compared with the values from
    // before the call.
    std::lock_guard<std::mutex> lock(mutex_);
    data_.versionInfo.reset();
    data_.configStatus.reset();
    data_.evseStatus.reset();
}

PowerBoardConfiguration DataStorageManager::getPowerBoardConfiguration() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return data_.configuration;
}

void DataStorageManager::setPowerBoardConfiguration(const PowerBoardConfiguration& configuration)
{
    // The whole record is overwritten, so an item absent from the argument becomes absent in the
    // store too. Capturing by reference is enough, because the change runs before this call
    // returns.
    modifyPowerBoardConfiguration([&configuration](PowerBoardConfiguration& record) { record = configuration; });
}

void DataStorageManager::modifyPowerBoardConfiguration(const std::function<void(PowerBoardConfiguration&)>& change)
{
    std::vector<std::string> keys;
    ReportedCallbackPtr callback;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The change works on a copy, so an exception from it leaves data_ untouched while the
        // lock is released on the way out. The keys must be listed before the move below, which
        // replaces the old values and empties the copy.
        PowerBoardConfiguration now = data_.configuration;
        change(now);
        keys = listChangedConfigurationKeys(data_.configuration, now);
        data_.configuration = std::move(now);
        callback = changedKeysCallback_;
    }
    report(callback, std::move(keys));
}

// Works on its two arguments alone and takes no lock, which is what lets
// modifyPowerBoardConfiguration call it while holding mutex_.
std::vector<std::string> DataStorageManager::listChangedConfigurationKeys(const PowerBoardConfiguration& old,
                                                                          const PowerBoardConfiguration& now)
{
    return ChangedKeys::configurationKeys(old, now);
}

bool DataStorageManager::waitForEvseNotifications(std::chrono::milliseconds timeout) const
{
    // mutex_ is not held during the wait, so queued notifications can read the store and finish.
    return evseNotifier_.waitUntilIdle(timeout);
}

// --- getters ---------------------------------------------------------------

template <typename Record, typename Read>
auto DataStorageManager::readRecord(std::optional<Record> PowerBoardData::*record, const Read& read) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto& stored = data_.*record;
    if (!stored)
        throw InvalidData();
    return read(*stored);
}

template <typename Read>
auto DataStorageManager::readConfiguration(const Read& read) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return read(data_.configuration);
}

namespace {

// Pointers to members that tell readRecord which record to look in; the record type is deduced
// from them.
constexpr auto version = &PowerBoardData::versionInfo;
constexpr auto config = &PowerBoardData::configStatus;
constexpr auto evse = &PowerBoardData::evseStatus;
constexpr auto charge = &PowerBoardData::chargeInfo;

}  // namespace

// One getter that copies one item of one board record.
#define TESSARD_RECORD_GETTER(Type, name, record, item)                            \
    Type DataStorageManager::name() const                                          \
    {                                                                              \
        return readRecord(record, [](const auto& stored) -> Type { return stored.item; }); \
    }

// Each getter locks for itself, so two calls can see two different records: getVoltageL1 followed
// by getVoltageL2 may straddle an update. After clear(), the items of version, config and evse
// throw InvalidData until the board reports again, while getTotalCharge and getLastCharge keep
// answering.
TESSARD_RECORD_GETTER(Units::Current, getCurrentLimit, config, currentLimit)
TESSARD_RECORD_GETTER(Units::Current, getActiveCurrentLimit, config, currentLimit)
TESSARD_RECORD_GETTER(Units::Power, getTotalPowerConsumption, evse, power)
TESSARD_RECORD_GETTER(Units::Energy, getAccumulatedEnergy, evse, sessionEnergy)
TESSARD_RECORD_GETTER(Units::Time, getChargeTime, evse, sessionTime)
TESSARD_RECORD_GETTER(Units::Time, getSystemTime, evse, systemTime)
TESSARD_RECORD_GETTER(Units::Energy, getTotalCharge, charge, totalCharge)
TESSARD_RECORD_GETTER(Units::Energy, getLastCharge, charge, lastCharge)
TESSARD_RECORD_GETTER(Units::Voltage, getVoltageL1, evse, voltageL1)
TESSARD_RECORD_GETTER(Units::Voltage, getVoltageL2, evse, voltageL2)
TESSARD_RECORD_GETTER(Units::Voltage, getVoltageL3, evse, voltageL3)
TESSARD_RECORD_GETTER(Units::Power, getPowerL1, evse, powerL1)
TESSARD_RECORD_GETTER(Units::Power, getPowerL2, evse, powerL2)
TESSARD_RECORD_GETTER(Units::Power, getPowerL3, evse, powerL3)
TESSARD_RECORD_GETTER(Units::Frequency, getFrequency, evse, frequency)
TESSARD_RECORD_GETTER(Units::Current, getCurrentL1, evse, currentL1)
TESSARD_RECORD_GETTER(Units::Current, getCurrentL2, evse, currentL2)
TESSARD_RECORD_GETTER(Units::Current, getCurrentL3, evse, currentL3)
TESSARD_RECORD_GETTER(Units::Time, getComTimeout, config, comTimeout)
TESSARD_RECORD_GETTER(Units::Time, getStatusInterval, config, statusInterval)
TESSARD_RECORD_GETTER(Units::Current, getEvseMaxAmpereSupported, version, maxAmpere)
TESSARD_RECORD_GETTER(Units::Current, getDefaultCurrentLimitSet, config, defaultCurrentLimitSet)
TESSARD_RECORD_GETTER(Units::Current, getDefaultCurrentLimitActive, config, defaultCurrentLimitActive)
TESSARD_RECORD_GETTER(Units::Current, getDipSwitch, config, dipSwitch)
TESSARD_RECORD_GETTER(Units::Percent, getDimFactor, config, dimFactor)
TESSARD_RECORD_GETTER(Kex::VoltageTolerances, getVoltageTolerances, evse, voltageTolerances)
TESSARD_RECORD_GETTER(std::vector<Units::Temperature>, getTemperatures, evse, temperatures)
TESSARD_RECORD_GETTER(Units::Current, getDeratingMaxAmpere, evse, deratingMaxAmpere)
TESSARD_RECORD_GETTER(Kex::SoftDipSwitches, getSoftDipSwitches, config, softDipSwitches)
TESSARD_RECORD_GETTER(Units::Time, getRandomisedDelayRange, config, randomisedDelayRange)
TESSARD_RECORD_GETTER(std::vector<Kovanta_ChargePlatform::PowerBoardError>, getFaultCode, evse, faultCodes)
TESSARD_RECORD_GETTER(std::set<Kovanta_ChargePlatform::ComBoardStatus>, getComBoardStatus, config, comBoardStatus)
TESSARD_RECORD_GETTER(bool, getChargerIsEnabledAfterLostCom, config, chargerIsEnabledAfterLostCom)
TESSARD_RECORD_GETTER(bool, getChargerIsEnabledAfterVehDisconnect, config, chargerIsEnabledAfterVehDisconnect)
TESSARD_RECORD_GETTER(bool, getPushButtonIsEnabled, config, pushButtonIsEnabled)
TESSARD_RECORD_GETTER(bool, getStartButtonPushed, evse, startButtonPushed)
TESSARD_RECORD_GETTER(bool, getStopButtonPushed, evse, stopButtonPushed)
TESSARD_RECORD_GETTER(bool, getResetButtonPushed, evse, resetButtonPushed)
TESSARD_RECORD_GETTER(bool, getCrcIsEnabled, config, crcIsEnabled)
TESSARD_RECORD_GETTER(bool, getCrcIsSet, config, crcIsSet)
TESSARD_RECORD_GETTER(bool, getComTimeoutActive, config, comTimeoutActive)
TESSARD_RECORD_GETTER(bool, getAckIsActive, config, ackIsActive)
TESSARD_RECORD_GETTER(std::string, getEvseSerialNumber, version, serialNumber)
TESSARD_RECORD_GETTER(std::string, getPbSoftwareVersion, version, softwareVersion)
TESSARD_RECORD_GETTER(Kovanta_ChargePlatform::EvseSystemType, getEvseSystemType, version, systemType)
TESSARD_RECORD_GETTER(Kovanta_ChargePlatform::KexRevision, getKexRevision, version, kexRevision)

#undef TESSARD_RECORD_GETTER

std::optional<std::uint64_t> DataStorageManager::getPlugCycles() const
{
    // Both records are read under one lock, since going through getKexRevision here would lock
    // mutex_ a second time. After clear(), this throws until version information arrives, even
    // though the charge information is still stored.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!data_.chargeInfo || !data_.versionInfo)
        throw InvalidData();
    if (!reportsStatistics(data_.versionInfo->kexRevision))
        return std::nullopt;
    return data_.chargeInfo->plugCycles;
}

// One getter of a configuration item with the default of an absent item.
#define TESSARD_CONFIGURATION_GETTER(Type, name, item, fallback)                                   \
    Type DataStorageManager::name() const                                                          \
    {                                                                                              \
        return readConfiguration([](const PowerBoardConfiguration& c) -> Type { return c.item.value_or(fallback); }); \
    }

// The fallback replaces only an absent item, never a stored zero: a stored gridType of 0 is
// returned as 0, and an absent one as 2.
TESSARD_CONFIGURATION_GETTER(std::uint32_t, getGridType, gridType, 2U)
TESSARD_CONFIGURATION_GETTER(Units::Current, getOperatorCurrentLimit, operatorCurrentLimit, Units::Current(0))
TESSARD_CONFIGURATION_GETTER(Units::Current, getAsymmetricCurrentLimit, asymmetricCurrentLimit, Units::Current(0))
TESSARD_CONFIGURATION_GETTER(std::uint32_t, getCommunicationTimeout, communicationTimeout, 300000U)
TESSARD_CONFIGURATION_GETTER(bool, getUponEvDisconnectDisabled, uponEvDisconnectDisabled, false)
TESSARD_CONFIGURATION_GETTER(Units::Percent, getDimmingFactor, dimmingFactor, Units::Percent(100.0))
TESSARD_CONFIGURATION_GETTER(bool, getVoltageTolerancesActive, voltageTolerancesActive, false)
TESSARD_CONFIGURATION_GETTER(std::uint32_t, getUponLostComState, uponLostComState, 1U)
TESSARD_CONFIGURATION_GETTER(std::uint32_t, getRandomisedDelay, randomisedDelay, 0U)

#undef TESSARD_CONFIGURATION_GETTER

// Without a stored tolerance the configured region's value counts, as
// setting the region gives it: the board is sent the pair that its status
// reports are checked against.
Units::Percent DataStorageManager::getPositiveTolerance() const
{
    // A stored tolerance wins, then the stored region's value, then that of the wide-range region.
    // Both items are read under one lock, so the result cannot mix two configurations.
    return readConfiguration([](const PowerBoardConfiguration& c) {
        return c.positiveTolerance.value_or(
            tolerancesOf(c.installationRegion.value_or(InstallationRegionCode::WIDE_RANGE_INPUT_VOLTAGE)).positive);
    });
}

Units::Percent DataStorageManager::getNegativeTolerance() const
{
    // Looked up independently of the positive side: with only positiveTolerance stored, this still
    // gives the region's negative value.
    return readConfiguration([](const PowerBoardConfiguration& c) {
        return c.negativeTolerance.value_or(
            tolerancesOf(c.installationRegion.value_or(InstallationRegionCode::WIDE_RANGE_INPUT_VOLTAGE)).negative);
    });
}

Kovanta_ChargePlatform::ChargerState DataStorageManager::getChargerState() const
{
    return readRecord(evse, [](const Kex::EvseStatusExtended& s) {
        return static_cast<Kovanta_ChargePlatform::ChargerState>(s.chargerState);
    });
}

Kovanta_ChargePlatform::PilotState DataStorageManager::getPilotState() const
{
    return readRecord(evse, [](const Kex::EvseStatusExtended& s) {
        return static_cast<Kovanta_ChargePlatform::PilotState>(s.pilotState);
    });
}

std::uint32_t DataStorageManager::getNumberPhases() const
{
    return readRecord(evse, [](const Kex::EvseStatusExtended& s) { return ChangedKeys::numberOfPhases(s); });
}

Units::Current DataStorageManager::getCombinedStaticCurrentLimit() const
{
    // The three limits are read under separate locks, and the first two throw InvalidData while
    // their record is absent. With 32000 mA supported and a DIP switch at 16000 mA, an operator
    // limit of 10000 gives 10000, while 20000 leaves 16000.
    const Units::Current supported = getEvseMaxAmpereSupported();
    const Units::Current dipSwitch = getDipSwitch();
    Units::Current result = dipSwitch < supported ? dipSwitch : supported;
    const Units::Current operatorLimit = getOperatorCurrentLimit();
    // An operator limit of 0 is also what an absent item reads as, so it means no limit here;
    // without the first test it would always win as the smallest.
    if (operatorLimit.value > 0 && operatorLimit < result)
        result = operatorLimit;
    return result;
}

Units::Current DataStorageManager::getUponLostComCurrentLimit() const
{
    const auto stored = readConfiguration([](const PowerBoardConfiguration& c) { return c.uponLostComCurrentLimit; });
    // A stored limit of 0 is returned as it is; only an absent one falls back to the operator
    // limit.
    return stored ? *stored : getOperatorCurrentLimit();
}

std::optional<bool> DataStorageManager::getSkipRandomisedDelay() const
{
    return readConfiguration([](const PowerBoardConfiguration& c) { return c.skipRandomisedDelay; });
}

Kovanta_ChargePlatform::InstallationRegionCode DataStorageManager::getInstallationRegion() const
{
    // The region is copied out first, so the logging below runs without the store's lock.
    const auto region = readConfiguration([](const PowerBoardConfiguration& c) { return c.installationRegion; });
    if (!region) {
        WALLBOX_LOG(LOG_INFO, "region.has_value() FALSE - return: WIDE_RANGE_INPUT_VOLTAGE");
        return InstallationRegionCode::WIDE_RANGE_INPUT_VOLTAGE;
    }
    // The switch only picks the log line; the returned value is the stored region itself, so a new
    // region needs a case here just to be logged.
    switch (*region) {
    case InstallationRegionCode::UK:
        WALLBOX_LOG(LOG_INFO, "region.has_value() TRUE - return: UK");
        break;
    case InstallationRegionCode::EU:
        WALLBOX_LOG(LOG_INFO, "region.has_value() TRUE - return: EU");
        break;
    case InstallationRegionCode::WIDE_RANGE_INPUT_VOLTAGE:
        WALLBOX_LOG(LOG_INFO, "region.has_value() TRUE - return: WIDE_RANGE_INPUT_VOLTAGE");
        break;
    }
    return *region;
}

}  // namespace PowerBoardManager
