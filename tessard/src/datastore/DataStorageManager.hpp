#pragma once

#include "tessard/src/datastore/InvalidData.hpp"
#include "tessard/src/datastore/PowerBoardData.hpp"
#include "tessard/src/extensions/Notifier.hpp"

#include <kex/ChargePlatform.hpp>
#include <kex/InfoRecords.hpp>
#include <kex/StatusRecords.hpp>
#include <kex/Units.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace PowerBoardManager {

// tessard's memory of its power board: the last record of each kind the
// board reported and the configuration record, with one report of the names
// of the values that changed per update.
//
// Threads: the updates run on the command worker, clear() on the board
// set-up's thread, the configuration operations on the configuring thread,
// the getters anywhere. One mutex guards the data; every reader gets a
// consistent copy, and a record is replaced in one step, never absent in
// between. The callbacks run after that mutex is released, so they may read
// the store.
//
// Owned through std::shared_ptr (communication handler, board set-up,
// configuration and PowerBoard share it).
class DataStorageManager {
public:
    // Takes the list of changed keys by value.
    using ChangedKeysCallback = std::function<void(std::vector<std::string>)>;
    // Gets the EVSE status of the update that queued it, so that each run
    // reflects its own update even when later ones landed meanwhile.
    using EvseNotifyCallback = std::function<void(const Kex::EvseStatusExtended&)>;
    // The kinds of record whose every reading is reported, changed or not.
    // The callback returns the keys of values of its own that changed with
    // the reading (its owner's, such as "VehicleSession"): they are reported
    // with the reading's changed keys, in one report.
    enum class Reading { EvseStatus, ChargeInfo };
    using ReadingCallback = std::function<std::vector<std::string>(Reading)>;

    DataStorageManager();
    virtual ~DataStorageManager();
    DataStorageManager(const DataStorageManager&) = delete;
    DataStorageManager& operator=(const DataStorageManager&) = delete;

    // Replace the callbacks (an empty callable does nothing).
    // changedKeysCallback runs on the updating thread before the update
    // returns, on several threads at once when they update together;
    // evseNotifyCallback runs after every EVSE-status update on the
    // store's notifier thread, one run after the other in update order, with
    // that update's record. A
    // callback that throws is logged; the store goes on.
    //
    // Once setChangedKeysCallback returns, the previous changed-keys callback
    // is no longer running or called, so what it reaches may go (the store
    // often outlives its owner). It must not be called from inside that
    // callback, which it would wait for.
    void setChangedKeysCallback(ChangedKeysCallback callback);
    void setEvseNotifyCallback(EvseNotifyCallback callback);
    // readingCallback runs after every EVSE status and charge information
    // stored, on the updating thread before its changed keys are reported
    // (the keys it returns among them), before the update returns: the
    // board's readings in the order in which they were made (the command
    // worker makes them one after the other). Replaced as
    // setChangedKeysCallback replaces its callback, and the same holds for
    // the previous one once it returns.
    void setReadingCallback(ReadingCallback callback);

    // Store a record and report the keys that changed against the record it
    // replaces (nothing for the first record of a kind). Never throw.
    void updateVersionInfo(const Kex::VersionInfo& info);
    void updateConfigStatus(const Kex::ConfigStatusExtended& status);
    void updateEvseStatus(const Kex::EvseStatusExtended& status);
    void updateChargeInfo(const Kex::ChargeInfo& info);  // also for Kex::Statistics

    // Takes the revision into the version information and the CRC flag into
    // the configuration status, each only while that record is present;
    // reports at most "pbKexRevision" and "ConfigStatusExtended.crcIsEnabled".
    void updateBasicInfo(const Kex::BasicInfo& info);

    // Takes the set of com-board status flags that was just sent to the board
    // into the configuration status (while present), so that the next change
    // of a flag starts from it; reports "ConfigStatusExtended.comBoardStatus"
    // when it changed. The next configuration status read confirms it.
    void updateComBoardStatus(const std::set<Kovanta_ChargePlatform::ComBoardStatus>& statuses);

    // Forgets the version information, configuration status and EVSE status
    // (the link was lost); the charge information and the configuration stay.
    // Reports nothing.
    void clear();

    // The configuration record.
    PowerBoardConfiguration getPowerBoardConfiguration() const;
    // Replaces it and reports the keys listChangedConfigurationKeys gives.
    void setPowerBoardConfiguration(const PowerBoardConfiguration& configuration);
    // Read-modify-write in one step: `change` gets a copy of the record under
    // the store's lock; when it returns, the copy replaces the record and the
    // changed keys are reported. When it throws, nothing changes and the
    // exception passes on. `change` must not call into the store.
    void modifyPowerBoardConfiguration(const std::function<void(PowerBoardConfiguration&)>& change);
    static std::vector<std::string> listChangedConfigurationKeys(const PowerBoardConfiguration& old,
                                                                 const PowerBoardConfiguration& now);

    // Waits until every EVSE notification of the updates made so far has
    // run, or until `timeout` has passed; returns whether it has.
    bool waitForEvseNotifications(std::chrono::milliseconds timeout) const;

    // Getters: copies of the stored values. Those of board records throw
    // InvalidData while their record is absent; those of the configuration
    // never throw and give the default of an absent item.
    virtual Kovanta_ChargePlatform::ChargerState getChargerState() const;
    virtual Kovanta_ChargePlatform::PilotState getPilotState() const;
    virtual Kovanta_ChargePlatform::EvseSystemType getEvseSystemType() const;
    virtual Kovanta_ChargePlatform::KexRevision getKexRevision() const;
    virtual std::uint32_t getNumberPhases() const;  // reported, else phase voltages above 0 mV
    virtual Units::Current getCurrentLimit() const;
    virtual Units::Current getActiveCurrentLimit() const;  // same value as getCurrentLimit
    virtual Units::Power getTotalPowerConsumption() const;
    virtual Units::Energy getAccumulatedEnergy() const;
    virtual Units::Time getChargeTime() const;
    // The board's clock ("ST"): what tessard last set it to, moving on while
    // the board runs; a board that starts anew reports 0 until it is set.
    virtual Units::Time getSystemTime() const;
    virtual Units::Energy getTotalCharge() const;
    virtual Units::Energy getLastCharge() const;
    virtual Units::Voltage getVoltageL1() const;
    virtual Units::Voltage getVoltageL2() const;
    virtual Units::Voltage getVoltageL3() const;
    virtual Units::Power getPowerL1() const;
    virtual Units::Power getPowerL2() const;
    virtual Units::Power getPowerL3() const;
    virtual Units::Frequency getFrequency() const;
    virtual Units::Current getCurrentL1() const;
    virtual Units::Current getCurrentL2() const;
    virtual Units::Current getCurrentL3() const;
    virtual Units::Time getComTimeout() const;
    virtual Units::Time getStatusInterval() const;
    virtual Units::Current getEvseMaxAmpereSupported() const;
    virtual Units::Current getDefaultCurrentLimitSet() const;
    virtual Units::Current getDefaultCurrentLimitActive() const;
    virtual Units::Current getDipSwitch() const;
    virtual Units::Percent getDimFactor() const;
    virtual Kex::VoltageTolerances getVoltageTolerances() const;
    virtual std::vector<Units::Temperature> getTemperatures() const;
    // Smallest of the supported maximum, the DIP-switch current and, when
    // above 0, the operator current limit.
    virtual Units::Current getCombinedStaticCurrentLimit() const;
    virtual Units::Current getDeratingMaxAmpere() const;
    virtual Kex::SoftDipSwitches getSoftDipSwitches() const;
    virtual Units::Time getRandomisedDelayRange() const;
    virtual std::uint32_t getGridType() const;                  // else 2
    virtual Units::Current getOperatorCurrentLimit() const;     // else 0 mA
    virtual Units::Current getAsymmetricCurrentLimit() const;   // else 0 mA
    virtual Units::Current getUponLostComCurrentLimit() const;  // else getOperatorCurrentLimit()
    virtual std::uint32_t getCommunicationTimeout() const;      // else 300000
    virtual bool getUponEvDisconnectDisabled() const;           // else false
    virtual Units::Percent getDimmingFactor() const;            // else 100 %
    virtual bool getVoltageTolerancesActive() const;            // else false
    virtual Units::Percent getPositiveTolerance() const;        // else the configured region's (13 % by default)
    virtual Units::Percent getNegativeTolerance() const;        // else the configured region's (18 % by default)
    virtual std::uint32_t getUponLostComState() const;          // else 1
    virtual std::uint32_t getRandomisedDelay() const;           // else 0 s
    virtual std::vector<Kovanta_ChargePlatform::PowerBoardError> getFaultCode() const;
    virtual std::set<Kovanta_ChargePlatform::ComBoardStatus> getComBoardStatus() const;
    virtual bool getChargerIsEnabledAfterLostCom() const;
    virtual bool getChargerIsEnabledAfterVehDisconnect() const;
    virtual bool getPushButtonIsEnabled() const;
    virtual bool getStartButtonPushed() const;
    virtual bool getStopButtonPushed() const;
    virtual bool getResetButtonPushed() const;
    virtual bool getCrcIsEnabled() const;
    virtual bool getCrcIsSet() const;
    virtual bool getComTimeoutActive() const;
    virtual bool getAckIsActive() const;
    virtual std::optional<bool> getSkipRandomisedDelay() const;  // as stored, absent included
    virtual std::string getEvseSerialNumber() const;
    virtual std::string getPbSoftwareVersion() const;
    // Logs the region it returns at info priority; else WIDE_RANGE_INPUT_VOLTAGE.
    virtual Kovanta_ChargePlatform::InstallationRegionCode getInstallationRegion() const;
    // The board's plug-cycle count of its last charge information; none
    // when the board reports no count (it answers "charge", not
    // "statistics": reportsStatistics). InvalidData while the charge or the
    // version information is absent. Not published (PlugCycleCounter stays
    // 0): tessard uses it to tell a vehicle that came while it was away.
    virtual std::optional<std::uint64_t> getPlugCycles() const;

private:
    template <typename Record, typename Read>
    auto readRecord(std::optional<Record> PowerBoardData::*record, const Read& read) const;
    template <typename Read>
    auto readConfiguration(const Read& read) const;

    // Replaces one board record, reports its changed keys and, for the EVSE
    // status, queues the EVSE notification with the new record.
    template <typename Record, typename Compare>
    void replaceRecord(std::optional<Record> PowerBoardData::*record, const Record& now, const Compare& compare);
    // The changed-keys callback as the store and every running report hold
    // it; fulfils `released` when the last of them lets go.
    template <typename Callback>
    struct Reported {
        explicit Reported(Callback callback) : call(std::move(callback)) {}
        ~Reported() { released.set_value(); }
        const Callback call;
        std::promise<void> released;
    };
    using ReportedCallback = Reported<ChangedKeysCallback>;
    using ReportedCallbackPtr = std::shared_ptr<ReportedCallback>;
    using ReadingCallbackPtr = std::shared_ptr<Reported<ReadingCallback>>;

    // Puts `callback` in the place of `slot`'s and waits until the previous
    // one is no longer running.
    template <typename Callback>
    void replace(std::shared_ptr<Reported<Callback>>& slot, Callback callback);
    // Runs `callback` (when set and `keys` is not empty).
    void report(const ReportedCallbackPtr& callback, std::vector<std::string> keys) const;
    // Runs `callback` (when set) with `reading`; the keys it returns.
    std::vector<std::string> report(const ReadingCallbackPtr& callback, Reading reading) const;

    mutable std::mutex mutex_;  // guards data_ and the callbacks
    ReportedCallbackPtr changedKeysCallback_;  // copied by each report while it runs
    ReadingCallbackPtr readingCallback_;        // the same
    EvseNotifyCallback evseNotifyCallback_;
    PowerBoardData data_;
    extensions::Notifier evseNotifier_;  // last: its thread ends before the data goes
};

}  // namespace PowerBoardManager
