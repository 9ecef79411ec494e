/*
 * Compares an old and a new record and returns the names of the values that changed. Each function
 * for a record type chains calls on a temporary KeyList, one per reported value, and ends with
 * take(), so the order of the chain is the order of the result. Plain values are compared
 * directly, optional ones just when both sides hold a value, and phase readings as a group under
 * one key. No state outlives a call. A field that is left out of its chain changes without being
 * reported.
 */
#include "tessard/src/datastore/ChangedKeys.hpp"

#include <optional>

namespace PowerBoardManager::ChangedKeys {

namespace {

// Appends `key` when the two items differ. Unit values, texts, lists and
// sets all compare with ==, which for unit values looks at the number only.
class KeyList {
public:
    // Needs nothing but == from T, which is why the test is written as a negated equality.
    template <typename T>
    KeyList& item(const char* key, const T& old, const T& now)
    {
        if (!(old == now))
            keys_.emplace_back(key);
        return *this;
    }

    // Overload resolution prefers this more specialised form when both arguments are
    // std::optional. A limit going from 16000 to 20000 is listed; one going from 16000 to empty,
    // or from empty to 16000, is not. With the general form above, those two would be listed as
    // well.
    template <typename T>
    KeyList& item(const char* key, const std::optional<T>& old, const std::optional<T>& now)
    {
        if (old && now && !(*old == *now))
            keys_.emplace_back(key);
        return *this;
    }

    // One key for a group of values, e.g. the three phase voltages.
    KeyList& anyOf(const char* key, bool differs)
    {
        // The caller works out the comparison, so a group adds its key once however many of its
        // values differ.
        if (differs)
            keys_.emplace_back(key);
        return *this;
    }

    // Moves the list out, so it has to be the last call of a chain. Returning by value matters
    // too: the KeyList is a temporary that ends with the full expression, and a reference into it
    // would dangle.
    std::vector<std::string> take() { return std::move(keys_); }

private:
    std::vector<std::string> keys_;
};

}  // namespace

std::vector<std::string> versionKeys(const Kex::VersionInfo& old, const Kex::VersionInfo& now)
{
    // The key texts are the result itself and do not always match the field names, as with
    // "evseMaxAmpereSupported" for maxAmpere. Renaming a field must leave its text alone.
    return KeyList()
        .item("pbSoftwareVersion", old.softwareVersion, now.softwareVersion)
        .item("evseSystemType", old.systemType, now.systemType)
        .item("evseSerialNumber", old.serialNumber, now.serialNumber)
        .item("evseMaxAmpereSupported", old.maxAmpere, now.maxAmpere)
        .item("pbKexRevision", old.kexRevision, now.kexRevision)
        .take();
}

std::vector<std::string> configKeys(const Kex::ConfigStatusExtended& old, const Kex::ConfigStatusExtended& now)
{
    // The soft DIP switch values sit in a nested record, so they are compared one by one under
    // their own prefix, and a change to one names just that one.
    const auto& oldDips = old.softDipSwitches;
    const auto& newDips = now.softDipSwitches;
    return KeyList()
        .item("ConfigStatusExtended.comTimeout", old.comTimeout, now.comTimeout)
        .item("ConfigStatusExtended.statusInterval", old.statusInterval, now.statusInterval)
        .item("ConfigStatusExtended.crcIsSet", old.crcIsSet, now.crcIsSet)
        .item("ConfigStatusExtended.crcIsEnabled", old.crcIsEnabled, now.crcIsEnabled)
        .item("ConfigStatusExtended.pushButtonIsEnabled", old.pushButtonIsEnabled, now.pushButtonIsEnabled)
        .item("ConfigStatusExtended.chargerIsEnabledAfterLostCom", old.chargerIsEnabledAfterLostCom,
              now.chargerIsEnabledAfterLostCom)
        .item("ConfigStatusExtended.chargerIsEnabledAfterVehDisconnect", old.chargerIsEnabledAfterVehDisconnect,
              now.chargerIsEnabledAfterVehDisconnect)
        .item("CurrentLimit", old.currentLimit, now.currentLimit)
        .item("ConfigStatusExtended.defaultCurrentLimitSet", old.defaultCurrentLimitSet, now.defaultCurrentLimitSet)
        .item("ConfigStatusExtended.defaultCurrentLimitActive", old.defaultCurrentLimitActive,
              now.defaultCurrentLimitActive)
        .item("ConfigStatusExtended.dipSwitch", old.dipSwitch, now.dipSwitch)
        .item("dimFactor", old.dimFactor, now.dimFactor)
        .item("ConfigStatusExtended.comTimeoutActive", old.comTimeoutActive, now.comTimeoutActive)
        .item("ConfigStatusExtended.comBoardStatus", old.comBoardStatus, now.comBoardStatus)
        .item("ConfigStatusExtended.ackIsActive", old.ackIsActive, now.ackIsActive)
        .item("SoftDipSwitches.maxAllowedCurrentLimit", oldDips.maxAllowedCurrentLimit, newDips.maxAllowedCurrentLimit)
        .item("SoftDipSwitches.maxAllowedAsymCurrentLimit", oldDips.maxAllowedAsymCurrentLimit,
              newDips.maxAllowedAsymCurrentLimit)
        .item("SoftDipSwitches.gridType", oldDips.gridType, newDips.gridType)
        .item("ConfigStatusExtended.randomisedDelayRange", old.randomisedDelayRange, now.randomisedDelayRange)
        .take();
}

std::vector<std::string> evseKeys(const Kex::EvseStatusExtended& old, const Kex::EvseStatusExtended& now)
{
    // One changed phase is enough for a group key: if only voltageL2 goes from 230000 to 231000
    // mV, "ActualVoltage" is listed once, with no hint of which phase moved.
    return KeyList()
        .item("ChargerState", old.chargerState, now.chargerState)
        .item("PilotState", old.pilotState, now.pilotState)
        .item("FaultCode", old.faultCodes, now.faultCodes)
        .item("DeratingMaxAmpere", old.deratingMaxAmpere, now.deratingMaxAmpere)
        .anyOf("ActualVoltage", old.voltageL1 != now.voltageL1 || old.voltageL2 != now.voltageL2 ||
                                    old.voltageL3 != now.voltageL3)
        .anyOf("ActualCurrent", old.currentL1 != now.currentL1 || old.currentL2 != now.currentL2 ||
                                    old.currentL3 != now.currentL3)
        .anyOf("ActualRealPower",
               old.powerL1 != now.powerL1 || old.powerL2 != now.powerL2 || old.powerL3 != now.powerL3)
        .item("TotalPowerConsumption", old.power, now.power)
        .item("Frequency", old.frequency, now.frequency)
        .item("AccumulatedEnergy", old.sessionEnergy, now.sessionEnergy)
        .item("ChargeTime", old.sessionTime, now.sessionTime)
        .item("NumberPhases", numberOfPhases(old), numberOfPhases(now))
        .take();
}

std::vector<std::string> chargeKeys(const Kex::ChargeInfo& old, const Kex::ChargeInfo& now)
{
    // Prefixes and capitals differ between these keys, and they have to stay exactly so for
    // whoever compares the texts.
    return KeyList()
        .item("TotalCharge", old.totalCharge, now.totalCharge)
        .item("LastCharge", old.lastCharge, now.lastCharge)
        .item("ChargeInfo.PlugCycles", old.plugCycles, now.plugCycles)
        .item("ChargeInfo.chargeCycles", old.chargeCycles, now.chargeCycles)
        .take();
}

std::vector<std::string> configurationKeys(const PowerBoardConfiguration& old, const PowerBoardConfiguration& now)
{
    // The fields that setConfigurationValue can clear are optional, so clearing GridType or a
    // current limit yields no key here, and neither does the first value written to an empty
    // field. A new installation region can yield three keys, its own and those of both tolerances,
    // as far as each had a value before and now differs.
    return KeyList()
        .item("PowerBoardConfiguration.communicationTimeout", old.communicationTimeout, now.communicationTimeout)
        .item("PowerBoardConfiguration.uponLostComState", old.uponLostComState, now.uponLostComState)
        .item("PowerBoardConfiguration.uponLostComCurrentLimit", old.uponLostComCurrentLimit,
              now.uponLostComCurrentLimit)
        .item("PowerBoardConfiguration.uponEvDisconnectDisabled", old.uponEvDisconnectDisabled,
              now.uponEvDisconnectDisabled)
        .item("PowerBoardConfiguration.dimmingFactor", old.dimmingFactor, now.dimmingFactor)
        .item("PowerBoardConfiguration.operatorCurrentLimit", old.operatorCurrentLimit, now.operatorCurrentLimit)
        .item("PowerBoardConfiguration.asymmetricCurrentLimit", old.asymmetricCurrentLimit,
              now.asymmetricCurrentLimit)
        .item("PowerBoardConfiguration.gridType", old.gridType, now.gridType)
        .item("PowerBoardConfiguration.updateIntervalChargeInfo", old.updateIntervalChargeInfo,
              now.updateIntervalChargeInfo)
        .item("PowerBoardConfiguration.updateIntervalConfig", old.updateIntervalConfig, now.updateIntervalConfig)
        .item("PowerBoardConfiguration.updateIntervalEvseStatus", old.updateIntervalEvseStatus,
              now.updateIntervalEvseStatus)
        .item("PowerBoardConfiguration.installationRegion", old.installationRegion, now.installationRegion)
        .item("PowerBoardConfiguration.voltageTolerancesActive", old.voltageTolerancesActive,
              now.voltageTolerancesActive)
        .item("PowerBoardConfiguration.positiveTolerance", old.positiveTolerance, now.positiveTolerance)
        .item("PowerBoardConfiguration.negativeTolerance", old.negativeTolerance, now.negativeTolerance)
        .item("PowerBoardConfiguration.randomisedDelay", old.randomisedDelay, now.randomisedDelay)
        .item("PowerBoardConfiguration.skipRandomisedDelay", old.skipRandomisedDelay, now.skipRandomisedDelay)
        .take();
}

// evseKeys compares the result of this function, not the raw field. If the old record reports 0
// phases with three live voltages and the new one reports 3, both sides give 3 and "NumberPhases"
// is not listed.
std::uint32_t numberOfPhases(const Kex::EvseStatusExtended& status)
{
    // Zero means that no count was reported, so a reported count takes precedence over the
    // voltages even where the two disagree.
    if (status.numberOfPhases != 0)
        return status.numberOfPhases;
    const Units::Voltage none(0);
    std::uint32_t phases = 0;
    // The comparison is strict, so a phase at exactly 0 does not count: 230000, 0 and 0 mV give 1,
    // and three zeros give 0. The loop goes over pointers, so the voltages are not copied.
    for (const auto* voltage : {&status.voltageL1, &status.voltageL2, &status.voltageL3})
        if (*voltage > none)
            ++phases;
    return phases;
}

}  // namespace PowerBoardManager::ChangedKeys
